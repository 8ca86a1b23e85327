#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// Instants in UTC and their RFC 3339 texts. The instant covers the years 0000 to 9999 with
// nanosecond precision, which a 64-bit count of nanoseconds cannot (it ends in 2262), so it
// keeps seconds and nanoseconds apart.
namespace ondrel {

class Instant {
 public:
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z as Unix seconds.
  static constexpr std::int64_t MIN_UNIX_SECONDS = -62'167'219'200;
  static constexpr std::int64_t MAX_UNIX_SECONDS = 253'402'300'799;
  static constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;

  // The Unix epoch, 1970-01-01T00:00:00Z.
  constexpr Instant() = default;

  // Empty when the seconds fall outside the years 0000 to 9999 or `nanos` is not below one
  // second; every instant that exists can therefore be written with a four-digit year.
  static constexpr std::optional<Instant> from_unix(std::int64_t seconds,
                                                    std::uint32_t nanos = 0) noexcept {
    if (seconds < MIN_UNIX_SECONDS || seconds > MAX_UNIX_SECONDS || nanos >= NANOS_PER_SECOND) {
      return std::nullopt;
    }
    return Instant(seconds, nanos);
  }

  // Always fits: the system clock spans only the years 1677 to 2262.
  static Instant from_time_point(std::chrono::system_clock::time_point point) noexcept;

  // Empty when the instant lies outside what the system clock can represent.
  std::optional<std::chrono::system_clock::time_point> to_time_point() const noexcept;

  // Whole seconds since the Unix epoch, rounded down (so -0.5 s is second -1, nanos 5e8).
  constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
  // The fraction of the second, 0 to 999999999.
  constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

 private:
  constexpr Instant(std::int64_t seconds, std::uint32_t nanos) noexcept
      : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// Reads an RFC 3339 date and time and converts it to UTC. Accepted, beyond the strict form:
// the separator "T", "t" or a space; the offset "Z", "z", "+hh:mm", "-hh:mm" or "UTC" in any
// letter case; white space before each "-" and ":" of the date and time and before the offset,
// and only white space after it. A fraction may have any number of digits; those past the
// ninth are dropped. A leap second (second 60) is refused, as the instant cannot hold it, and
// so is a text whose UTC instant falls outside the years 0000 to 9999.
// The error is one line: "premature end of input", "input contains invalid characters",
// "input is out of range" or "trailing input". Allocates only on failure.
Result<Instant> parse_rfc3339(std::string_view text);

// The form written into payloads and log lines: UTC with the offset "+00:00", e.g.
// 2025-06-01T12:00:00.500+00:00. A fraction appears only when non-zero: 3 digits for whole
// milliseconds, 6 for whole microseconds, otherwise 9.
std::string format_rfc3339(Instant instant);

// The same with the offset "Z", e.g. 2025-06-01T12:00:00Z; the printed form of a timer.
std::string format_rfc3339_z(Instant instant);

// The difference to - from in whole seconds, the fraction dropped (towards zero), so a wait of
// 0.9 s is 0 s and one of -0.9 s is also 0 s.
std::int64_t whole_seconds_between(Instant from, Instant to) noexcept;

}  // namespace ondrel
