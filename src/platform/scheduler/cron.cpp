#include "platform/scheduler/cron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <string_view>
#include <utility>

#include "platform/quote.hpp"
#include "platform/runtime/time.hpp"

// The next due time is found field by field, largest first: settle the year, then the month
// within it, the day within that, and so on; when a field has no allowed value left, the next
// larger one moves on by one and everything below it restarts from its smallest value.
namespace ondrel {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86'400;

struct DateTime {
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

std::int64_t days_since_epoch(int year, int month, int day) {
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// 0 for Sunday to 6 for Saturday.
int weekday_of(std::int64_t days) {
  return static_cast<int>(
      std::chrono::weekday(std::chrono::sys_days(std::chrono::days(days))).c_encoding());
}

bool is_leap(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int month, bool leap) {
  constexpr std::array<int, 13> LENGTHS = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap ? 29 : LENGTHS[static_cast<std::size_t>(month)];
}

// Bits 1 to `length`, the days of a month of that length.
std::uint32_t days_up_to(int length) {
  return static_cast<std::uint32_t>((std::uint64_t{1} << (length + 1)) - 2);
}

// Only for seconds within the years 0000 to 9999.
DateTime to_date_time(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / SECONDS_PER_DAY;
  if (days * SECONDS_PER_DAY > unix_seconds) {
    --days;
  }
  const auto second_of_day = static_cast<int>(unix_seconds - days * SECONDS_PER_DAY);
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return DateTime{static_cast<int>(date.year()),
                  static_cast<int>(unsigned(date.month())),
                  static_cast<int>(unsigned(date.day())),
                  second_of_day / 3600,
                  second_of_day / 60 % 60,
                  second_of_day % 60};
}

std::int64_t to_unix_seconds(const DateTime& at) {
  return days_since_epoch(at.year, at.month, at.day) * SECONDS_PER_DAY + at.hour * 3600 +
         at.minute * 60 + at.second;
}

// The lowest set bit at or above `from`.
std::optional<int> lowest_from(std::uint64_t bits, int from) {
  if (from >= 64) {
    return std::nullopt;
  }
  const std::uint64_t left = bits & (~std::uint64_t{0} << from);
  if (left == 0) {
    return std::nullopt;
  }
  return std::countr_zero(left);
}

enum class Unit { Year, Month, Day, Hour, Minute, Second };

// Puts every unit smaller than `unit` at its first value.
void restart_below(DateTime& at, Unit unit) {
  switch (unit) {
    case Unit::Year:
      at.month = 1;
      [[fallthrough]];
    case Unit::Month:
      at.day = 1;
      [[fallthrough]];
    case Unit::Day:
      at.hour = 0;
      [[fallthrough]];
    case Unit::Hour:
      at.minute = 0;
      [[fallthrough]];
    case Unit::Minute:
      at.second = 0;
      [[fallthrough]];
    case Unit::Second:
      break;
  }
}

// Moves `value`, one of the units of `at`, to the first allowed value from where it stands;
// false when none is left before the larger unit ends.
bool settle(std::uint64_t allowed, int& value, Unit unit, DateTime& at) {
  const std::optional<int> next = lowest_from(allowed, value);
  if (!next) {
    return false;
  }
  if (*next != value) {
    value = *next;
    restart_below(at, unit);
  }
  return true;
}

void carry(int& value, Unit unit, DateTime& at) {
  ++value;
  restart_below(at, unit);
}

using DueDays = std::array<std::uint32_t, 7>;

DueDays days_of_both_fields(const CronSchedule::Fields& fields) {
  DueDays due{};
  for (std::size_t first = 0; first < due.size(); ++first) {
    std::uint32_t days = 0;
    for (int day = 1; day <= 31; ++day) {
      if ((fields.days_of_week >> ((first + static_cast<std::size_t>(day) - 1) % 7) & 1) != 0) {
        days |= std::uint32_t{1} << day;
      }
    }
    due[first] = days & fields.days_of_month;
  }
  return due;
}

// A year's calendar depends only on the weekday of 1 January and on whether it is a leap
// year; for each of these fourteen kinds of year, whether it has a due day.
using YearKinds = std::array<std::array<bool, 2>, 7>;

YearKinds kinds_with_due_day(std::uint16_t months, const DueDays& due_days) {
  YearKinds kinds{};
  for (std::size_t first = 0; first < kinds.size(); ++first) {
    for (const bool leap : {false, true}) {
      std::size_t weekday = first;
      for (int month = 1; month <= 12; ++month) {
        const int length = days_in_month(month, leap);
        if ((months >> month & 1) != 0 && (due_days[weekday] & days_up_to(length)) != 0) {
          kinds[first][leap] = true;
        }
        weekday = (weekday + static_cast<std::size_t>(length)) % 7;
      }
    }
  }
  return kinds;
}

CronSchedule::YearSet keep_years_with_due_day(const CronSchedule::YearSet& years,
                                              const YearKinds& kinds) {
  auto all_are = [&](bool wanted) {
    return std::ranges::all_of(kinds, [&](const std::array<bool, 2>& by_leap) {
      return by_leap[0] == wanted && by_leap[1] == wanted;
    });
  };
  if (all_are(true)) {
    return years;
  }
  CronSchedule::YearSet kept;
  if (all_are(false)) {
    return kept;
  }
  auto first_weekday = static_cast<std::size_t>(weekday_of(days_since_epoch(0, 1, 1)));
  for (int year = 0; year <= CronSchedule::LAST_YEAR; ++year) {
    const bool leap = is_leap(year);
    if (kinds[first_weekday][leap] && years.contains(year)) {
      kept.insert(year);
    }
    first_weekday = (first_weekday + (leap ? 366 : 365)) % 7;
  }
  return kept;
}

}  // namespace

namespace {

// Never changed: a set that shares it copies it before a change.
const std::shared_ptr<std::array<std::uint64_t, CronSchedule::LAST_YEAR / 64 + 1>>& all_years() {
  static const auto all = [] {
    auto words = std::make_shared<std::array<std::uint64_t, CronSchedule::LAST_YEAR / 64 + 1>>();
    words->fill(~std::uint64_t{0});
    words->back() = (std::uint64_t{1} << ((CronSchedule::LAST_YEAR + 1) % 64)) - 1;
    return words;
  }();
  return all;
}

}  // namespace

CronSchedule::YearSet::Words& CronSchedule::YearSet::own() {
  if (!words_) {
    words_ = std::make_shared<Words>();
  } else if (words_.use_count() > 1 || words_ == all_years()) {
    words_ = std::make_shared<Words>(*words_);
  }
  return *words_;
}

bool CronSchedule::YearSet::contains(int year) const noexcept {
  if (!words_ || year < 0 || year > LAST_YEAR) {
    return false;
  }
  const auto bit = static_cast<unsigned>(year);
  return ((*words_)[bit / 64] >> (bit % 64) & 1) != 0;
}

void CronSchedule::YearSet::insert(int year) {
  if (year < 0 || year > LAST_YEAR) {
    return;
  }
  const auto bit = static_cast<unsigned>(year);
  own()[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void CronSchedule::YearSet::insert_range(int first, int last) {
  first = std::max(first, 0);
  last = std::min(last, LAST_YEAR);
  if (first == 0 && last == LAST_YEAR) {
    words_ = all_years();
    return;
  }
  for (int year = first; year <= last;) {
    const auto bit = static_cast<unsigned>(year);
    const int in_word = std::min(64 - static_cast<int>(bit % 64), last - year + 1);
    const std::uint64_t ones =
        in_word == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in_word) - 1;
    own()[bit / 64] |= ones << (bit % 64);
    year += in_word;
  }
}

std::optional<int> CronSchedule::YearSet::first_from(int year) const noexcept {
  if (!words_ || year > LAST_YEAR) {
    return std::nullopt;
  }
  auto bit = static_cast<unsigned>(std::max(year, 0));
  for (std::size_t word = bit / 64; word < words_->size(); ++word, bit = 0) {
    if (const std::optional<int> found = lowest_from((*words_)[word], static_cast<int>(bit % 64))) {
      return static_cast<int>(word * 64) + *found;
    }
  }
  return std::nullopt;
}

CronSchedule::CronSchedule(std::string expression, const Fields& fields, TimeZone zone)
    : expression_(std::move(expression)),
      fields_(fields),
      due_days_by_first_weekday_(days_of_both_fields(fields)),
      zone_(zone) {
  fields_.years = keep_years_with_due_day(
      fields.years, kinds_with_due_day(fields.months, due_days_by_first_weekday_));
}

std::optional<std::int64_t> CronSchedule::next_after(std::int64_t unix_seconds) const noexcept {
  return zone_.is_utc() ? next_wall_after(unix_seconds) : next_zoned_after(unix_seconds);
}

std::optional<std::int64_t> CronSchedule::next_wall_after(
    std::int64_t wall_seconds) const noexcept {
  if (wall_seconds >= Instant::MAX_UNIX_SECONDS) {
    return std::nullopt;
  }
  DateTime at = to_date_time(std::max(wall_seconds, Instant::MIN_UNIX_SECONDS - 1) + 1);
  // Each pass returns or moves `at` on to a later year, month, day, hour or minute. Every year
  // left in fields_.years has a due day, so a search ends within a few dozen passes.
  for (;;) {
    if (!fields_.years.contains(at.year)) {
      const std::optional<int> year = fields_.years.first_from(at.year + 1);
      if (!year) {
        return std::nullopt;
      }
      at = DateTime{.year = *year};
    }
    if (!settle(fields_.months, at.month, Unit::Month, at)) {
      carry(at.year, Unit::Year, at);
      continue;
    }
    const auto first_weekday =
        static_cast<std::size_t>(weekday_of(days_since_epoch(at.year, at.month, 1)));
    const std::uint32_t due_days = due_days_by_first_weekday_[first_weekday] &
                                   days_up_to(days_in_month(at.month, is_leap(at.year)));
    if (!settle(due_days, at.day, Unit::Day, at)) {
      carry(at.month, Unit::Month, at);
      continue;
    }
    if (!settle(fields_.hours, at.hour, Unit::Hour, at)) {
      carry(at.day, Unit::Day, at);
      continue;
    }
    if (!settle(fields_.minutes, at.minute, Unit::Minute, at)) {
      carry(at.hour, Unit::Hour, at);
      continue;
    }
    if (!settle(fields_.seconds, at.second, Unit::Second, at)) {
      carry(at.minute, Unit::Minute, at);
      continue;
    }
    return to_unix_seconds(at);
  }
}

Result<std::int64_t> CronSchedule::first_due_after(std::int64_t unix_seconds) const {
  if (const std::optional<std::int64_t> first = next_after(unix_seconds)) {
    return *first;
  }
  // The expression parsed, so it holds no quote or backslash, but it may hold tabs or line
  // breaks between its fields; the quoting's escapes keep the refusal on one line.
  const std::string quoted = debug_quote(expression_);
  return fail(fmt::format("Cron expression '{}' has no due time",
                          std::string_view(quoted).substr(1, quoted.size() - 2)));
}

bool CronSchedule::matches(std::int64_t unix_seconds) const noexcept {
  if (unix_seconds < Instant::MIN_UNIX_SECONDS || unix_seconds > Instant::MAX_UNIX_SECONDS) {
    return false;
  }
  if (!zone_.is_utc()) {
    return next_zoned_after(unix_seconds - 1) == unix_seconds;
  }
  const DateTime at = to_date_time(unix_seconds);
  const int weekday = weekday_of(days_since_epoch(at.year, at.month, at.day));
  auto allows = [](std::uint64_t bits, int value) { return (bits >> value & 1) != 0; };
  return allows(fields_.seconds, at.second) && allows(fields_.minutes, at.minute) &&
         allows(fields_.hours, at.hour) && allows(fields_.days_of_month, at.day) &&
         allows(fields_.months, at.month) && allows(fields_.days_of_week, weekday) &&
         fields_.years.contains(at.year);
}

}  // namespace ondrel
