// The strict text parser behind `json::parse`: RFC 8259 only, one value, positions on every
// value and on every error.

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/storage.hpp"
#include "platform/utf8.hpp"

namespace ondrel::json {
namespace {

using detail::Entry;
using detail::EntryKind;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

void append_utf8(std::vector<char>& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Whether a decimal text that `from_chars` called out of range is too large (rather than too
// small) in magnitude: the two ranges are hundreds of decades apart, so the decade of the
// first significant digit settles it.
bool overflows(std::string_view number) {
  long long decade = 0;
  std::size_t i = number.front() == '-' ? 1 : 0;
  bool significant = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    significant = significant || number[i] != '0';
    decade += significant ? 1 : 0;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (significant) {
        continue;
      }
      significant = number[i] != '0';
      decade -= significant ? 0 : 1;
    }
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    long long exponent = 0;
    const auto [ptr, status] =
        std::from_chars(number.data() + i + 1 + (number[i + 1] == '+' ? 1 : 0),
                        number.data() + number.size(), exponent);
    if (status == std::errc::result_out_of_range) {
      return number[i + 1] != '-';
    }
    // An exponent at the edge of 64 bits decides alone; the digits move it by far less than
    // the distance from either range.
    if (__builtin_add_overflow(decade, exponent, &decade)) {
      return exponent > 0;
    }
  }
  return decade > 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) { storage_->has_positions = true; }

  Result<Document> document() {
    if (text_.size() > detail::MAX_TEXT_BYTES) {
      return fail("input too large");
    }
    // Decoded strings are never longer than their text, so the buffer is never copied.
    storage_->strings.reserve(text_.size());
    if (auto read = value(0); !read) {
      return std::unexpected(std::move(read.error()));
    }
    skip_whitespace();
    if (!at_end()) {
      return std::unexpected(error_at_peek("trailing characters"));
    }
    // Most texts are mostly not strings; the room reserved for them goes back.
    std::vector<char>& strings = storage_->strings;
    if (strings.size() < strings.capacity() / 2) {
      strings.shrink_to_fit();
    }
    return Document(std::move(storage_));
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  Position here() const { return {line_, pos_ - line_start_}; }

  // The offending byte counts as read, so "x" reports column 1.
  Error error_at_peek(std::string_view message) const {
    const std::size_t stop = at_end() ? pos_ : pos_ + 1;
    return error_at(Position{line_, stop - line_start_}, std::string(message));
  }
  Error error_here(std::string_view message) const {
    return error_at(here(), std::string(message));
  }

  detail::Entries& entries() { return storage_->entries; }

  // Opens the entry of the next value; fields are filled in as it is read.
  std::size_t open(EntryKind kind) {
    entries().emplace_back().kind = kind;
    return entries().size() - 1;
  }

  void close(std::size_t index) {
    Entry& entry = entries()[index];
    if (entry.is_container()) {
      entry.container.span = static_cast<std::uint32_t>(entries().size() - index);
    }
    entry.line = static_cast<std::uint32_t>(line_);
    entry.column = static_cast<std::uint32_t>(pos_ - line_start_);
  }

  void skip_whitespace() {
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  Result<void> value(std::size_t depth) {
    skip_whitespace();
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a value"));
    }
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(EntryKind::String);
      case 't':
        return literal("true", EntryKind::Boolean, true);
      case 'f':
        return literal("false", EntryKind::Boolean, false);
      case 'n':
        return literal("null", EntryKind::Null, false);
      default:
        if (peek() == '-' || is_digit(peek())) {
          return number();
        }
        return std::unexpected(error_at_peek("expected value"));
    }
  }

  Result<void> literal(std::string_view word, EntryKind kind, bool flag) {
    for (const char expected : word) {
      if (at_end()) {
        return std::unexpected(error_here("EOF while parsing a value"));
      }
      if (peek() != expected) {
        return std::unexpected(error_at_peek("expected value"));
      }
      ++pos_;
    }
    const std::size_t index = open(kind);
    entries()[index].boolean = flag;
    close(index);
    return {};
  }

  Result<void> enter(std::size_t depth) const {
    if (depth > MAX_DEPTH) {
      return std::unexpected(error_at_peek("recursion limit exceeded"));
    }
    return {};
  }

  Result<void> array(std::size_t depth) {
    if (auto ok = enter(depth); !ok) {
      return ok;
    }
    const std::size_t index = open(EntryKind::Array);
    ++pos_;  // '['
    skip_whitespace();
    std::uint32_t count = 0;
    if (!at_end() && peek() == ']') {
      ++pos_;
      close(index);
      return {};
    }
    while (true) {
      if (auto read = value(depth); !read) {
        return read;
      }
      ++count;
      skip_whitespace();
      if (at_end()) {
        return std::unexpected(error_here("EOF while parsing a list"));
      }
      if (peek() == ']') {
        ++pos_;
        entries()[index].container.count = count;
        close(index);
        return {};
      }
      if (peek() != ',') {
        return std::unexpected(error_at_peek("expected `,` or `]`"));
      }
      ++pos_;
      skip_whitespace();
      if (!at_end() && peek() == ']') {
        return std::unexpected(error_at_peek("trailing comma"));
      }
    }
  }

  Result<void> object(std::size_t depth) {
    if (auto ok = enter(depth); !ok) {
      return ok;
    }
    const std::size_t index = open(EntryKind::Object);
    ++pos_;  // '{'
    skip_whitespace();
    std::uint32_t count = 0;
    if (!at_end() && peek() == '}') {
      ++pos_;
      close(index);
      return {};
    }
    while (true) {
      if (auto read = member(depth); !read) {
        return read;
      }
      ++count;
      skip_whitespace();
      if (at_end()) {
        return std::unexpected(error_here("EOF while parsing an object"));
      }
      if (peek() == '}') {
        ++pos_;
        entries()[index].container.count = count;
        close(index);
        return {};
      }
      if (peek() != ',') {
        return std::unexpected(error_at_peek("expected `,` or `}`"));
      }
      ++pos_;
      skip_whitespace();
      if (!at_end() && peek() == '}') {
        return std::unexpected(error_at_peek("trailing comma"));
      }
    }
  }

  Result<void> member(std::size_t depth) {
    skip_whitespace();
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing an object"));
    }
    if (peek() != '"') {
      return std::unexpected(error_at_peek("key must be a string"));
    }
    if (auto read = string(EntryKind::Name); !read) {
      return read;
    }
    skip_whitespace();
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing an object"));
    }
    if (peek() != ':') {
      return std::unexpected(error_at_peek("expected `:`"));
    }
    ++pos_;
    return value(depth);
  }

  // A string value or a member name; its decoded bytes go to the document's string store.
  Result<void> string(EntryKind kind) {
    const std::size_t index = open(kind);
    std::vector<char>& out = storage_->strings;
    const std::size_t offset = out.size();
    ++pos_;  // opening quote
    while (true) {
      if (at_end()) {
        return std::unexpected(error_here("EOF while parsing a string"));
      }
      const char c = peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (auto read = escape(out); !read) {
          return read;
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(
            error_at_peek("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      const std::size_t length = utf8::sequence_length(text_.substr(pos_));
      if (length == 0) {
        return std::unexpected(error_at_peek("invalid unicode code point"));
      }
      out.insert(out.end(), text_.begin() + pos_, text_.begin() + pos_ + length);
      pos_ += length;
    }
    Entry& entry = entries()[index];
    entry.text.offset = static_cast<std::uint32_t>(offset);
    entry.text.length = static_cast<std::uint32_t>(out.size() - offset);
    close(index);
    return {};
  }

  Result<void> escape(std::vector<char>& out) {
    ++pos_;  // backslash
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        return unicode_escape(out);
      default:
        --pos_;
        return std::unexpected(error_at_peek("invalid escape"));
    }
  }

  // Four hex digits after "\u".
  Result<char32_t> hex4() {
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        return std::unexpected(error_here("EOF while parsing a string"));
      }
      const int digit = hex_digit(peek());
      if (digit < 0) {
        return std::unexpected(error_at_peek("invalid escape"));
      }
      code = code * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return code;
  }

  // A surrogate is valid only as a high one directly followed by an escaped low one.
  Result<void> unicode_escape(std::vector<char>& out) {
    auto first = hex4();
    if (!first) {
      return std::unexpected(std::move(first.error()));
    }
    char32_t code = *first;
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::unexpected(error_here("invalid unicode code point"));
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") {
        return std::unexpected(error_here("invalid unicode code point"));
      }
      pos_ += 2;
      auto second = hex4();
      if (!second) {
        return std::unexpected(std::move(second.error()));
      }
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return std::unexpected(error_here("invalid unicode code point"));
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, code);
    return {};
  }

  // Consumes a run of digits; at least one is required.
  Result<void> digits() {
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a value"));
    }
    if (!is_digit(peek())) {
      return std::unexpected(error_at_peek("invalid number"));
    }
    while (!at_end() && is_digit(peek())) {
      ++pos_;
    }
    return {};
  }

  Result<void> number() {
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') {
      ++pos_;
    }
    if (!at_end() && peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) {
        return std::unexpected(error_at_peek("invalid number"));
      }
    } else if (auto read = digits(); !read) {
      return read;
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (auto read = digits(); !read) {
        return read;
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        ++pos_;
      }
      if (auto read = digits(); !read) {
        return read;
      }
    }
    const std::string_view text = text_.substr(start, pos_ - start);
    Entry entry;
    if (!integral || !store_integer(text, entry)) {
      if (auto read = store_float(text, entry); !read) {
        return read;
      }
    }
    entries().emplace_back() = entry;
    close(entries().size() - 1);
    return {};
  }

  // False when the integer does not fit 64 bits and must be read as a float.
  static bool store_integer(std::string_view text, Entry& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (text.front() == '-') {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec != std::errc()) {
        return false;
      }
      out.kind = EntryKind::Integer;
      out.integer = value;
      return true;
    }
    std::uint64_t value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) {
      return false;
    }
    out.kind = EntryKind::Unsigned;
    out.unsigned_integer = value;
    return true;
  }

  Result<void> store_float(std::string_view text, Entry& out) const {
    double value = 0.0;
    const auto [ptr, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status == std::errc::result_out_of_range) {
      if (overflows(text)) {
        return std::unexpected(error_here("number out of range"));
      }
      value = text.front() == '-' ? -0.0 : 0.0;
    } else if (status != std::errc() || ptr != text.data() + text.size()) {
      return std::unexpected(error_here("invalid number"));
    }
    if (!std::isfinite(value)) {
      return std::unexpected(error_here("number out of range"));
    }
    out.kind = EntryKind::Float;
    out.floating = value;
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::unique_ptr<detail::Storage> storage_ = std::make_unique<detail::Storage>();
};

}  // namespace

Result<Document> parse(std::string_view text) {
  return Parser(text).document();
}

}  // namespace ondrel::json
