#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace date {
class time_zone;
}

// Time zones of the system's time zone database (/usr/share/zoneinfo, read through the date
// library's tz.h), named as IANA names such as "Europe/Berlin". "UTC" itself needs no
// database, so schedules in UTC work the same on a machine without one.
//
// Wall-clock times are counted like Unix time but on the zone's clock: seconds since
// 1970-01-01T00:00:00 as the zone's clocks showed it, so that the calendar arithmetic of UTC
// applies to them unchanged.
namespace ondrel {

inline constexpr std::string_view UTC_ZONE_NAME = "UTC";

class TimeZone {
 public:
  // UTC.
  TimeZone() = default;

  // The zone of that exact name (letter case counts), or "Unknown time zone '{name}'". The
  // database is read at the first call, which takes some tens of milliseconds; later calls
  // only look the name up.
  static Result<TimeZone> locate(std::string_view name);

  std::string_view name() const noexcept;
  bool is_utc() const noexcept { return zone_ == nullptr; }

  // A stretch of time during which the zone keeps one offset from UTC: [begin, end), in Unix
  // seconds (either end may lie far beyond the years an Instant holds).
  struct Period {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t offset_seconds = 0;
  };
  Period period_at(std::int64_t unix_seconds) const;

  // What a wall-clock time stands for.
  struct WallTime {
    enum class Kind {
      Unique,    // one instant
      Skipped,   // in a gap the clocks jumped over: `first` is the first instant after it
      Repeated,  // shown twice as the clocks went back: at `first`, then at `second`
    };
    Kind kind = Kind::Unique;
    std::int64_t first = 0;
    std::int64_t second = 0;
  };
  WallTime resolve(std::int64_t wall_seconds) const;

 private:
  explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}

  // None for UTC.
  const date::time_zone* zone_ = nullptr;
};

}  // namespace ondrel
