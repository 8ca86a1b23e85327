// The strict grammar: RFC 8259 only, one value at a time, built or only checked.

#include "platform/json/parser.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/utf8.hpp"

namespace ondrel::json::detail {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Accepts both letter cases, so 'b' and 'B' both give 11. Anything else gives -1, which `hex4`
// turns into an "invalid escape" error.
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

// Expects a code point that is no surrogate and no larger than 0x10FFFF; `unicode_escape`
// guarantees both before calling. The lead byte carries the top bits and each continuation byte
// six more: 0x20AC becomes E2 82 AC.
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
  // Places the first nonzero digit relative to the decimal point: "123.4" gives 3, "0.001" gives
  // -2. The exponent is added afterwards.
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
  // The grammar has already required a digit after the exponent mark and its sign, so `number[i +
  // 1]` exists.
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    long long exponent = 0;
    // `from_chars` accepts a leading minus but not a plus, so a plus is stepped over.
    const auto [ptr, status] =
        std::from_chars(number.data() + i + 1 + (number[i + 1] == '+' ? 1 : 0),
                        number.data() + number.size(), exponent);
    // The exponent does not even fit 64 bits, so its sign alone tells huge from tiny.
    if (status == std::errc::result_out_of_range) {
      return number[i + 1] != '-';
    }
    // An exponent at the edge of 64 bits decides alone; the digits move it by far less than
    // the distance from either range.
    if (__builtin_add_overflow(decade, exponent, &decade)) {
      return exponent > 0;
    }
  }
  // "1e400" ends at 1 + 400 = 401 and is too large; "1e-400" ends at 1 - 400 = -399 and is too
  // small.
  return decade > 0;
}

// False when the integer does not fit 64 bits and must be read as a float.
bool store_integer(std::string_view text, Entry& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // The sign picks the kind: a text with a minus becomes Integer, even "-0", which is stored as
  // plain 0; one without becomes Unsigned, even when it would fit a signed integer.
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
  // 18446744073709551615 still fits; one more fails here, and `number` then reads the same text as
  // a float.
  if (std::from_chars(first, last, value).ec != std::errc()) {
    return false;
  }
  out.kind = EntryKind::Unsigned;
  out.unsigned_integer = value;
  return true;
}

// Bytes that stand for themselves inside a string: printable ASCII but the quote and the
// backslash. Runs of them are taken whole rather than one sequence at a time.
bool is_plain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

}  // namespace

// Sets up the state shared by the recursive readers, then runs `value` once. A failed build is not
// rolled back: entries and string bytes written before the error stay in `storage`, so the caller
// has to discard it.
Result<void> Parser::build(Storage& storage, std::size_t depth, const BuildOptions& options) {
  storage_ = &storage;
  root_members_ = options.root_members;
  // `value` hands a container its own depth, one more than the depth around it. An object at the
  // root therefore sees exactly this number, while an object inside a root array sees a larger one
  // and is not filtered.
  root_depth_ = depth + 1;
  budget_ = options.budget;
  limit_ = options.limit;
  Result<void> built = value(depth);
  // Cleared on failure too: a null `storage_` is what makes a later `skip` check without building,
  // and the storage may not outlive this call.
  storage_ = nullptr;
  root_members_.reset();
  return built;
}

// Outside a build `storage_` is null, so the same grammar runs without writing anything.
Result<void> Parser::skip(std::size_t depth) {
  return skip_value(depth);
}

// Checks a value in the middle of a build without building it, then builds on.
Result<void> Parser::skip_value(std::size_t depth) {
  // With `storage_` null, `building()` is false for the whole nested value. The pointer is put
  // back whether or not the check succeeded.
  Storage* const storage = storage_;
  storage_ = nullptr;
  Result<void> checked = value(depth);
  storage_ = storage;
  return checked;
}

Error Parser::error_at_peek(std::string_view message) const {
  // At the end of the text there is no offending byte to count, so the column stays at the bytes
  // already read.
  const std::size_t stop = at_end() ? pos_ : pos_ + 1;
  return error_at(Position{line_, stop - line_start_}, std::string(message));
}

Error Parser::error_here(std::string_view message) const {
  return error_at(here(), std::string(message));
}

// The one place where lines are counted. That is enough because strings refuse raw control
// characters, so no newline is passed anywhere else. A lone '\r' does not start a line, and
// columns count bytes, not characters.
void Parser::skip_whitespace() noexcept {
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

// Opens the entry of the next value; fields are filled in as it is read.
std::size_t Parser::open_entry(EntryKind kind) {
  // The 0 is only a placeholder; `close_entry` ignores the index when nothing is built.
  if (!building()) {
    return 0;
  }
  // Appending before the content is read puts a container ahead of its contents. Callers keep an
  // index rather than a reference, since more entries are added while this one is open.
  entries().emplace_back().kind = kind;
  return entries().size() - 1;
}

// Call once the value's last byte is consumed: the position stored is the one just after it, and a
// container's span covers whatever was appended since it was opened.
void Parser::close_entry(std::size_t index) {
  if (!building()) {
    return;
  }
  Entry& entry = entries()[index];
  if (entry.is_container()) {
    // The span counts the container itself and its descendants, names included: `[1,2]` spans 3
    // entries and `{"a":1}` also 3. Adding it to the index leads to whatever follows the
    // container.
    entry.container.span = static_cast<std::uint32_t>(entries().size() - index);
  }
  entry.line = static_cast<std::uint32_t>(line_);
  entry.column = static_cast<std::uint32_t>(pos_ - line_start_);
}

Error Parser::over_budget() const {
  return error_here(fmt::format("values kept over the limit of {} bytes", limit_));
}

// Checked before each value and name, which adds one entry: the budget is overrun by at most
// that entry, while a string is held to it byte by byte.
Result<void> Parser::within_budget() const {
  // Landing exactly on the budget is allowed. A value that is only checked costs nothing and is
  // not measured.
  if (building() && storage_->bytes() > budget_) {
    return std::unexpected(over_budget());
  }
  return {};
}

// The size the decoded strings may grow to.
std::size_t Parser::string_budget() const noexcept {
  // This is a bound on the whole shared string buffer, not on one string. When the entries alone
  // use up the budget the answer is 0, as the unsigned subtraction would wrap.
  const std::size_t held = storage_->entries.size() * sizeof(Entry);
  return budget_ > held ? budget_ - held : 0;
}

// `depth` is the number of containers around this value. The first byte alone decides which reader
// runs, so nothing is ever reread; only brackets raise the depth.
Result<void> Parser::value(std::size_t depth) {
  skip_whitespace();
  if (at_end()) {
    return std::unexpected(error_here("EOF while parsing a value"));
  }
  if (auto room = within_budget(); !room) {
    return room;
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

// Compares byte by byte so that the error lands on the first wrong byte: "trux" fails at column 4.
// What follows the word is left to the caller, so "truex" passes here and is refused at the "x".
Result<void> Parser::literal(std::string_view word, EntryKind kind, bool flag) {
  for (const char expected : word) {
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a value"));
    }
    if (peek() != expected) {
      return std::unexpected(error_at_peek("expected value"));
    }
    ++pos_;
  }
  // Opened only after the whole word matched, so a misspelt word adds no entry.
  const std::size_t index = open_entry(kind);
  if (building()) {
    entries()[index].boolean = flag;
  }
  close_entry(index);
  return {};
}

// `depth` already includes the container about to be opened, so exactly MAX_DEPTH levels are
// allowed. The limit also bounds the recursion through `value`. Call it before the bracket is
// passed, so that the error points at the bracket.
Result<void> Parser::check_depth(std::size_t depth) const {
  if (depth > MAX_DEPTH) {
    return std::unexpected(error_at_peek("recursion limit exceeded"));
  }
  return {};
}

Result<bool> Parser::more_items(bool first) {
  skip_whitespace();
  if (first) {
    // Only an immediate closing bracket is handled here. With "[" at the end of the text, or "[,",
    // this returns true and the following `value` reports the error.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return false;
    }
    return true;
  }
  if (at_end()) {
    return std::unexpected(error_here("EOF while parsing a list"));
  }
  if (peek() == ']') {
    ++pos_;
    return false;
  }
  if (peek() != ',') {
    return std::unexpected(error_at_peek("expected `,` or `]`"));
  }
  ++pos_;
  skip_whitespace();
  // A comma must be followed by an element. If the text ends after the comma, the result is true
  // and reading the element reports the end.
  if (!at_end() && peek() == ']') {
    return std::unexpected(error_at_peek("trailing comma"));
  }
  return true;
}

// Works like `more_items`, with braces. Whether a quoted name really follows is not checked here
// but in `name_start`.
Result<bool> Parser::more_members(bool first) {
  skip_whitespace();
  if (first) {
    if (!at_end() && peek() == '}') {
      ++pos_;
      return false;
    }
    return true;
  }
  if (at_end()) {
    return std::unexpected(error_here("EOF while parsing an object"));
  }
  if (peek() == '}') {
    ++pos_;
    return false;
  }
  if (peek() != ',') {
    return std::unexpected(error_at_peek("expected `,` or `}`"));
  }
  ++pos_;
  skip_whitespace();
  if (!at_end() && peek() == '}') {
    return std::unexpected(error_at_peek("trailing comma"));
  }
  return true;
}

Result<void> Parser::array(std::size_t depth) {
  if (auto ok = check_depth(depth); !ok) {
    return ok;
  }
  // The array's entry must come before those of its elements, because its span is measured from
  // this index.
  const std::size_t index = open_entry(EntryKind::Array);
  open();
  std::uint32_t count = 0;
  for (bool first = true;; first = false) {
    Result<bool> more = more_items(first);
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      break;
    }
    // `depth` already counts this array, so it is passed on unchanged; a nested container adds its
    // own level in `value`.
    if (auto read = value(depth); !read) {
      return read;
    }
    ++count;
  }
  if (building()) {
    // Looked up again by index, since reading the elements may have grown `entries()`.
    entries()[index].container.count = count;
  }
  close_entry(index);
  return {};
}

Result<void> Parser::object(std::size_t depth) {
  if (auto ok = check_depth(depth); !ok) {
    return ok;
  }
  const std::size_t index = open_entry(EntryKind::Object);
  open();
  // Only the outermost object of a build can match `root_depth_`. Without `building()` there would
  // be no storage for `filtered_member` to decode names into.
  const bool filtered = building() && root_members_ && depth == root_depth_;
  std::uint32_t count = 0;
  for (bool first = true;; first = false) {
    Result<bool> more = more_members(first);
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      break;
    }
    Result<bool> kept = filtered ? filtered_member(depth) : member(depth);
    if (!kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // Only kept members count: `{"a":1,"b":2}` filtered to "b" ends with a count of 1 and a span
    // of 3, just as if "a" were absent.
    count += *kept ? 1 : 0;
  }
  if (building()) {
    entries()[index].container.count = count;
  }
  close_entry(index);
  return {};
}

// Stops at the opening quote without consuming it, because `string_chars` steps over it. The
// budget is checked here since a name adds an entry of its own, apart from its value.
Result<void> Parser::name_start() {
  skip_whitespace();
  if (at_end()) {
    return std::unexpected(error_here("EOF while parsing an object"));
  }
  if (peek() != '"') {
    return std::unexpected(error_at_peek("key must be a string"));
  }
  return within_budget();
}

Result<void> Parser::name_end() {
  skip_whitespace();
  if (at_end()) {
    return std::unexpected(error_here("EOF while parsing an object"));
  }
  if (peek() != ':') {
    return std::unexpected(error_at_peek("expected `:`"));
  }
  ++pos_;
  return {};
}

// A member, its name stored as an entry before its value; always kept.
Result<bool> Parser::member(std::size_t depth) {
  // Each step runs only if the one before succeeded, so the first error is the one returned. Names
  // are not compared with each other: a repeated name is stored and counted again.
  Result<void> read = name_start();
  if (read) {
    read = string(EntryKind::Name);
  }
  if (read) {
    read = name_end();
  }
  if (read) {
    read = value(depth);
  }
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return true;
}

// A member of the object at the root of a filtered build: the name is decoded where it would
// be kept, and taken back again when it is not one of the members asked for.
Result<bool> Parser::filtered_member(std::size_t depth) {
  if (auto read = name_start(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Marks where this name's bytes begin in the shared buffer, so that they can be cut off again.
  const std::size_t decoded_before = storage_->strings.size();
  if (auto read = string(EntryKind::Name); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const std::string_view name = storage_->text(entries()[entries().size() - 1]);
  bool wanted = false;
  for (const std::string_view member : *root_members_) {
    wanted = wanted || member == name;
  }
  // Both the entry and its bytes go, and `skip_value` then adds nothing, so an unwanted member
  // leaves no trace in the storage.
  if (!wanted) {
    entries().pop_back();
    storage_->strings.resize(decoded_before);
  }
  Result<void> read = name_end();
  if (read) {
    read = wanted ? value(depth) : skip_value(depth);
  }
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return wanted;
}

Result<Position> Parser::member_name(std::vector<char>& out) {
  out.clear();
  Result<void> read = name_start();
  if (read) {
    // Names read this way go to the caller's buffer, not to a storage, so no budget applies.
    read = string_chars(&out, std::numeric_limits<std::size_t>::max());
  }
  // Taken before `name_end`, which would move past the colon and any whitespace, perhaps onto
  // another line.
  const Position end = here();
  if (read) {
    read = name_end();
  }
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return end;
}

// A string value or a member name; its decoded bytes go to the document's string store.
Result<void> Parser::string(EntryKind kind) {
  if (!building()) {
    // A null buffer means check only; the limit of 0 is not looked at in that case.
    return string_chars(nullptr, 0);
  }
  const std::size_t index = open_entry(kind);
  std::vector<char>& out = storage_->strings;
  // The entry refers to its bytes by offset and length, which stay right when the shared buffer
  // grows and moves.
  const std::size_t offset = out.size();
  if (auto read = string_chars(&out, string_budget()); !read) {
    return read;
  }
  Entry& entry = entries()[index];
  entry.text.offset = static_cast<std::uint32_t>(offset);
  entry.text.length = static_cast<std::uint32_t>(out.size() - offset);
  close_entry(index);
  return {};
}

// From the opening quote past the closing one, appending the decoded bytes to `out` when
// given, as long as it stays within `max_out` bytes.
Result<void> Parser::string_chars(std::vector<char>* out, std::size_t max_out) {
  ++pos_;  // opening quote
  while (true) {
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    // Each round takes a run of plain bytes, or else handles a single quote, escape or multi-byte
    // sequence.
    std::size_t run = 0;
    while (pos_ + run < text_.size() && is_plain(text_[pos_ + run])) {
      ++run;
    }
    if (run == 0) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        if (auto read = escape(out); !read) {
          return read;
        }
        // Checked after the fact because the decoded size is not known beforehand; an escape adds
        // at most four bytes, so the overshoot is no larger than that.
        if (out != nullptr && out->size() > max_out) {
          return std::unexpected(over_budget());
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(
            error_at_peek("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      // A zero length is refused, so `run` is at least 1 from here on and the loop moves forward.
      run = utf8::sequence_length(text_.substr(pos_));
      if (run == 0) {
        return std::unexpected(error_at_peek("invalid unicode code point"));
      }
    }
    if (out != nullptr) {
      // A run's size is known, so it is refused before anything is copied. Filling the limit
      // exactly is allowed.
      if (out->size() + run > max_out) {
        return std::unexpected(over_budget());
      }
      out->insert(out->end(), text_.begin() + pos_, text_.begin() + pos_ + run);
    }
    pos_ += run;
  }
}

Result<void> Parser::escape(std::vector<char>* out) {
  ++pos_;  // backslash
  if (at_end()) {
    return std::unexpected(error_here("EOF while parsing a string"));
  }
  const char c = peek();
  ++pos_;
  char decoded = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      decoded = c;
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      return unicode_escape(out);
    default:
      // The byte was already consumed; stepping back lets the error point at it.
      --pos_;
      return std::unexpected(error_at_peek("invalid escape"));
  }
  if (out != nullptr) {
    out->push_back(decoded);
  }
  return {};
}

// Four hex digits after "\u".
Result<char32_t> Parser::hex4() {
  char32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) {
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    const int digit = hex_digit(peek());
    if (digit < 0) {
      return std::unexpected(error_at_peek("invalid escape"));
    }
    // Four digits reach 0xFFFF at most, so this cannot overflow. "20ac" gives 0x20AC.
    code = code * 16 + static_cast<char32_t>(digit);
    ++pos_;
  }
  return code;
}

// A surrogate is valid only as a high one directly followed by an escaped low one.
Result<void> Parser::unicode_escape(std::vector<char>* out) {
  auto first = hex4();
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  char32_t code = *first;
  // A low surrogate in first place has no high one before it to pair with.
  if (code >= 0xDC00 && code <= 0xDFFF) {
    return std::unexpected(error_here("invalid unicode code point"));
  }
  if (code >= 0xD800 && code <= 0xDBFF) {
    // At the end of the text `substr` gives an empty view rather than throwing, so a cut-off pair
    // is refused here too.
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
    // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. The largest pair gives 0x10FFFF, the upper bound `append_utf8` relies on.
    code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
  }
  if (out != nullptr) {
    append_utf8(*out, code);
  }
  return {};
}

// Consumes a run of digits; at least one is required.
Result<void> Parser::digits() {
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

// Numbers are converted even when only checked: one out of range is refused either way.
Result<void> Parser::number() {
  const std::size_t start = pos_;
  // The spelling decides, not the value: "1.0" and "1e2" become floats although they are whole.
  bool integral = true;
  if (peek() == '-') {
    ++pos_;
  }
  if (!at_end() && peek() == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the "1".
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
  // Filled in locally so that the conversion, and its range errors, also happen when nothing is
  // built.
  Entry entry{};
  if (!integral || !store_integer(text, entry)) {
    if (auto read = store_float(text, entry); !read) {
      return read;
    }
  }
  if (building()) {
    entries().emplace_back() = entry;
    // The entry is complete except for its position, which this call adds.
    close_entry(entries().size() - 1);
  }
  return {};
}

Result<void> Parser::store_float(std::string_view text, Entry& out) const {
  double value = 0.0;
  const auto [ptr, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` uses this one status for both too large and too small, and leaves `value` unset,
  // so the text itself has to tell which it was.
  if (status == std::errc::result_out_of_range) {
    if (overflows(text)) {
      return std::unexpected(error_here("number out of range"));
    }
    // A number too small to represent is accepted as zero and keeps its sign: "-1e-400" becomes
    // -0.0.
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

}  // namespace ondrel::json::detail
