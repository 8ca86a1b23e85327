#include "platform/scheduler/time_zone.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>

#include "platform/quote.hpp"

// tz.h lays out its zones and finds its database by USE_OS_TZDB, so every file that includes it
// must agree with Debian's libdate-tz, which reads the system database; the date::date-tz
// target sets it, and a build that bypasses the target stops here.
#if !defined(USE_OS_TZDB) || USE_OS_TZDB != 1
#error "date/tz.h must be read with USE_OS_TZDB=1: link the date::date-tz target"
#endif

namespace ondrel {
namespace {

std::int64_t unix_of(date::sys_seconds time) {
  return time.time_since_epoch().count();
}

// The name as the refusal shows it: escaped like a cron expression, so it stays on one line.
std::string unknown_zone(std::string_view name) {
  const std::string quoted = debug_quote(name);
  return fmt::format("Unknown time zone '{}'",
                     std::string_view(quoted).substr(1, quoted.size() - 2));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

Result<TimeZone> TimeZone::locate(std::string_view name) {
  if (name == UTC_ZONE_NAME) {
    return TimeZone();
  }
  // The database lists the machine's own setting under this name, which is no IANA zone: a
  // rule naming it would follow whatever zone the host happens to be set to.
  if (name == "localtime") {
    return fail(unknown_zone(name));
  }
  try {
    (void)date::get_tzdb();
  } catch (const std::exception& error) {
    return fail(unknown_zone(name), Error(fmt::format("the time zone database cannot be read: {}",
                                                      trimmed(error.what()))));
  }
  try {
    const date::time_zone* zone = date::locate_zone(name);
    // A zone's transitions are read at its first use: read them now, while a failure can be
    // reported, so that no lookup during a search can fail.
    (void)zone->get_info(date::sys_seconds{});
    return TimeZone(zone);
  } catch (const std::exception&) {
    return fail(unknown_zone(name));
  }
}

std::string_view TimeZone::name() const noexcept {
  return zone_ == nullptr ? UTC_ZONE_NAME : std::string_view(zone_->name());
}

TimeZone::Period TimeZone::period_at(std::int64_t unix_seconds) const {
  if (zone_ == nullptr) {
    return Period{.begin = std::numeric_limits<std::int64_t>::min(),
                  .end = std::numeric_limits<std::int64_t>::max(),
                  .offset_seconds = 0};
  }
  const date::sys_info info =
      zone_->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
  return Period{.begin = unix_of(info.begin),
                .end = unix_of(info.end),
                .offset_seconds = info.offset.count()};
}

TimeZone::WallTime TimeZone::resolve(std::int64_t wall_seconds) const {
  if (zone_ == nullptr) {
    return WallTime{.kind = WallTime::Kind::Unique, .first = wall_seconds, .second = wall_seconds};
  }
  const date::local_info info =
      zone_->get_info(date::local_seconds(std::chrono::seconds(wall_seconds)));
  switch (info.result) {
    case date::local_info::nonexistent: {
      const std::int64_t after_gap = unix_of(info.second.begin);
      return WallTime{.kind = WallTime::Kind::Skipped, .first = after_gap, .second = after_gap};
    }
    case date::local_info::ambiguous:
      return WallTime{.kind = WallTime::Kind::Repeated,
                      .first = wall_seconds - info.first.offset.count(),
                      .second = wall_seconds - info.second.offset.count()};
    default: {
      const std::int64_t instant = wall_seconds - info.first.offset.count();
      return WallTime{.kind = WallTime::Kind::Unique, .first = instant, .second = instant};
    }
  }
}

}  // namespace ondrel
