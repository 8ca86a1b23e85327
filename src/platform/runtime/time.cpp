/*
 * Converts between RFC 3339 text, Instant and the system clock's time points. Parsing sends one
 * Cursor through the read functions in the order of the grammar; they fill Fields with raw
 * numbers, and to_instant then checks the ranges and turns them into UTC. The cursor holds on to
 * its first fault, so the result is tested once, after the last read. Formatting goes the other
 * way: it splits the seconds into day and time of day and writes fixed-width digits into a local
 * buffer. Calls share no mutable state.
 */
#include "platform/runtime/time.hpp"

#include <array>
#include <limits>

namespace ondrel {
namespace {

using std::chrono::system_clock;

constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// The reader works on this allocation-free fault and names it only when it gives up.
enum class Fault { PrematureEnd, InvalidCharacter, OutOfRange, Trailing };

std::string_view reason(Fault fault) {
  switch (fault) {
    case Fault::PrematureEnd:
      return "premature end of input";
    case Fault::InvalidCharacter:
      return "input contains invalid characters";
    case Fault::OutOfRange:
      return "input is out of range";
    case Fault::Trailing:
      return "trailing input";
  }
  return "input contains invalid characters";
}

// Unlike std::isspace, this ignores the locale and is well defined for a negative char.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The fields as written, before any range check.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanos = 0;
  // "Z" and "UTC" leave these three untouched, which makes the offset zero.
  int offset_sign = 1;
  int offset_hours = 0;
  int offset_minutes = 0;
};

// Reads left to right and keeps the first fault; once one is found every further read does
// nothing and yields zero, so the grammar below reads as a plain sequence.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  const std::optional<Fault>& fault() const { return fault_; }

  // Looks at the next character without taking it; '\0' at the end or after a fault.
  char peek() const { return fault_ || at_end() ? '\0' : text_[position_]; }
  // The position moves only after this was found false, so it never passes the end and equality is
  // enough.
  bool at_end() const { return position_ == text_.size(); }

  char next() {
    if (fault_) {
      return '\0';
    }
    if (at_end()) {
      fault_ = Fault::PrematureEnd;
      return '\0';
    }
    return text_[position_++];
  }

  void skip_space() {
    while (!fault_ && !at_end() && is_space(text_[position_])) {
      ++position_;
    }
  }

  // Exactly `count` decimal digits.
  int number(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = next();
      if (!fault_ && !is_digit(c)) {
        fault_ = Fault::InvalidCharacter;
      }
      // After a fault this adds a meaningless digit, as '\0' - '0' is -48. The result is discarded
      // below, and with counts of at most 4 it cannot overflow.
      value = value * 10 + (c - '0');
    }
    return fault_ ? 0 : value;
  }

  void literal(char expected) {
    const char c = next();
    if (!fault_ && c != expected) {
      fault_ = Fault::InvalidCharacter;
    }
  }

  // A "-" or ":" between fields, which may follow white space.
  void delimiter(char expected) {
    // Space is skipped only before the delimiter: "2025 -06" is read, while in "2025- 06" the
    // space reaches number() and is an invalid character.
    skip_space();
    literal(expected);
  }

  void refuse(Fault fault) {
    if (!fault_) {
      fault_ = fault;
    }
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::optional<Fault> fault_;
};

void read_date(Cursor& cursor, Fields& fields) {
  fields.year = cursor.number(4);
  cursor.delimiter('-');
  fields.month = cursor.number(2);
  cursor.delimiter('-');
  fields.day = cursor.number(2);
}

void read_separator(Cursor& cursor) {
  const char c = cursor.next();
  if (c != 'T' && c != 't' && c != ' ') {
    // At the end of the text next() has already recorded PrematureEnd and returned '\0'; refuse()
    // keeps that earlier fault.
    cursor.refuse(Fault::InvalidCharacter);
  }
}

// Digits after the ninth are read but dropped.
void read_fraction(Cursor& cursor, Fields& fields) {
  if (cursor.peek() != '.') {
    return;
  }
  cursor.next();
  if (!is_digit(cursor.peek())) {
    // A point needs at least one digit: "12:00:00." ends too early, "12:00:00.Z" has an invalid
    // character.
    cursor.refuse(cursor.at_end() ? Fault::PrematureEnd : Fault::InvalidCharacter);
    return;
  }
  std::uint32_t nanos = 0;
  int digits = 0;
  for (; is_digit(cursor.peek()); cursor.next()) {
    // Nine digits give at most 999,999,999, which fits 32 bits; further ones could overflow, so
    // they are only consumed.
    if (digits < 9) {
      nanos = nanos * 10 + static_cast<std::uint32_t>(cursor.peek() - '0');
      ++digits;
    }
  }
  // Scales a short fraction to nanoseconds: ".5" leaves the loop above as 5 with one digit and
  // becomes 500,000,000 after eight more steps.
  for (; digits < 9; ++digits) {
    nanos *= 10;
  }
  fields.nanos = nanos;
}

void read_time(Cursor& cursor, Fields& fields) {
  fields.hour = cursor.number(2);
  cursor.delimiter(':');
  fields.minute = cursor.number(2);
  cursor.delimiter(':');
  fields.second = cursor.number(2);
  read_fraction(cursor, fields);
}

void read_offset(Cursor& cursor, Fields& fields) {
  cursor.skip_space();
  const char first = cursor.next();
  switch (first) {
    case 'Z':
    case 'z':
      return;
    case 'U':
    case 'u':
      for (const char expected : {'t', 'c'}) {
        if (lower_ascii(cursor.next()) != expected) {
          cursor.refuse(Fault::InvalidCharacter);
        }
      }
      return;
    case '+':
    case '-':
      // The sign covers hours and minutes together: "-03:30" is -(3 h + 30 min).
      fields.offset_sign = first == '-' ? -1 : 1;
      fields.offset_hours = cursor.number(2);
      cursor.delimiter(':');
      fields.offset_minutes = cursor.number(2);
      return;
    default:
      cursor.refuse(Fault::InvalidCharacter);
  }
}

void read_end(Cursor& cursor) {
  cursor.skip_space();
  if (!cursor.at_end()) {
    cursor.refuse(Fault::Trailing);
  }
}

std::optional<Instant> to_instant(const Fields& fields) {
  const std::chrono::year_month_day date{std::chrono::year(fields.year),
                                         std::chrono::month(static_cast<unsigned>(fields.month)),
                                         std::chrono::day(static_cast<unsigned>(fields.day))};
  // Only digits reach the fields, so none is negative and upper bounds suffice. The date must be
  // checked before sys_days, which would silently carry 2025-02-30 over to 2 March.
  if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 59 ||
      fields.offset_hours > 23 || fields.offset_minutes > 59) {
    return std::nullopt;
  }
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t offset =
      fields.offset_sign * (fields.offset_hours * 3600 + fields.offset_minutes * 60);
  // Local time is UTC plus the offset, hence the subtraction: 1970-01-01T01:00:00+02:00 gives 3600
  // - 7200 = -3600, which is 23:00 UTC the day before.
  const std::int64_t seconds =
      days * SECONDS_PER_DAY + fields.hour * 3600 + fields.minute * 60 + fields.second - offset;
  // The offset can still push a valid date out of range: 0000-01-01T00:00:00+01:00 lies an hour
  // before the first instant, and from_unix returns empty.
  return Instant::from_unix(seconds, fields.nanos);
}

// Writes `count` decimal digits of `value`, zero-padded, and returns the end.
char* write_digits(char* out, std::uint32_t value, int count) {
  // Fills from the right, lowest digit first. Digits beyond `count` would be lost, so callers pass
  // values that fit.
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + count;
}

char* write_fraction(char* out, std::uint32_t nanos) {
  if (nanos == 0) {
    return out;
  }
  *out++ = '.';
  // The coarser unit is tested first, since whole milliseconds are whole microseconds too:
  // 500,000,000 gives ".500", while 1,500,000 gives ".001500".
  if (nanos % 1'000'000 == 0) {
    return write_digits(out, nanos / 1'000'000, 3);
  }
  if (nanos % 1'000 == 0) {
    return write_digits(out, nanos / 1'000, 6);
  }
  return write_digits(out, nanos, 9);
}

std::string format_with_offset(Instant instant, std::string_view offset) {
  const std::int64_t seconds = instant.unix_seconds();
  // Rounded down, so instants before the epoch land on the right day.
  std::int64_t days = seconds / SECONDS_PER_DAY;
  // Division truncates towards zero: for second -1 it gives day 0, corrected here to -1, which
  // leaves 86,399 as the second of the day, 23:59:59.
  if (days * SECONDS_PER_DAY > seconds) {
    --days;
  }
  const auto second_of_day = static_cast<std::uint32_t>(seconds - days * SECONDS_PER_DAY);
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};

  // The longest text written here is 29 characters, 19 for date and time and 10 for the fraction;
  // the offset is appended to the string instead.
  std::array<char, 40> buffer{};
  char* out = buffer.data();
  out = write_digits(out, static_cast<std::uint32_t>(static_cast<int>(date.year())), 4);
  *out++ = '-';
  out = write_digits(out, static_cast<unsigned>(date.month()), 2);
  *out++ = '-';
  out = write_digits(out, static_cast<unsigned>(date.day()), 2);
  *out++ = 'T';
  out = write_digits(out, second_of_day / 3600, 2);
  *out++ = ':';
  out = write_digits(out, second_of_day / 60 % 60, 2);
  *out++ = ':';
  out = write_digits(out, second_of_day % 60, 2);
  out = write_fraction(out, instant.subsec_nanos());
  std::string text(buffer.data(), out);
  text.append(offset);
  return text;
}

}  // namespace

Instant Instant::from_time_point(system_clock::time_point point) noexcept {
  // Flooring keeps the remainder non-negative: -0.5 s becomes second -1 and 500,000,000 ns.
  // Truncating would leave a negative remainder, which wraps in the unsigned cast.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(point);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(point - seconds);
  return Instant(seconds.time_since_epoch().count(), static_cast<std::uint32_t>(nanos.count()));
}

std::optional<system_clock::time_point> Instant::to_time_point() const noexcept {
  static_assert(std::is_same_v<system_clock::duration, std::chrono::nanoseconds>,
                "the range check below counts nanoseconds");
  using Rep = system_clock::duration::rep;
  // Needs 128 bits: the last second of year 9999 is about 2.5e20 ns, while 64 bits end near
  // 9.2e18.
  const __int128 total = static_cast<__int128>(seconds_) * NANOS_PER_SECOND + nanos_;
  if (total < std::numeric_limits<Rep>::min() || total > std::numeric_limits<Rep>::max()) {
    return std::nullopt;
  }
  return system_clock::time_point(system_clock::duration(static_cast<Rep>(total)));
}

Result<Instant> parse_rfc3339(std::string_view text) {
  Cursor cursor(text);
  Fields fields;
  read_date(cursor, fields);
  read_separator(cursor);
  read_time(cursor, fields);
  read_offset(cursor, fields);
  read_end(cursor);
  // Faults of form come before those of range: a text with month 13 and an extra character at its
  // end reports "trailing input".
  if (cursor.fault()) {
    return fail(std::string(reason(*cursor.fault())));
  }
  const std::optional<Instant> instant = to_instant(fields);
  if (!instant) {
    return fail(std::string(reason(Fault::OutOfRange)));
  }
  return *instant;
}

std::string format_rfc3339(Instant instant) {
  return format_with_offset(instant, "+00:00");
}

std::string format_rfc3339_z(Instant instant) {
  return format_with_offset(instant, "Z");
}

std::int64_t whole_seconds_between(Instant from, Instant to) noexcept {
  std::int64_t seconds = to.unix_seconds() - from.unix_seconds();
  const std::int64_t nanos =
      static_cast<std::int64_t>(to.subsec_nanos()) - static_cast<std::int64_t>(from.subsec_nanos());
  // The fractions may pull against the whole seconds. From 0.5 s to 2.2 s the parts are 2 and
  // -300,000,000 ns, so the true 1.7 s must give 1; the reverse gives -2 and +300,000,000 ns,
  // hence -1. A difference of 0 is already right.
  if (seconds > 0 && nanos < 0) {
    --seconds;
  } else if (seconds < 0 && nanos > 0) {
    ++seconds;
  }
  return seconds;
}

}  // namespace ondrel
