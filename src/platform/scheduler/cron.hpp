#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/scheduler/time_zone.hpp"

// Cron schedules, evaluated with whole seconds on the wall clock of a time zone, UTC unless
// another is named.
//
// An expression has 6 or 7 fields separated by white space:
//   second (0-59)  minute (0-59)  hour (0-23)  day-of-month (1-31)  month (1-12 or JAN-DEC)
//   day-of-week (0-6 from Sunday, or SUN-SAT)  [year (0-9999)]
// Each field is a comma-separated list of items: "*", a value, a range "a-b", each of them
// optionally with a step ("*/n", "a-b/n", and "a/n" for a up to the field's end). Names may
// stand wherever a value may, in any letter case. "?" means "*" in the two day fields.
// A day is due when it matches both day fields; since "*" matches every day, a restricted day
// field alone decides when the other is "*". Without a year field every year is due.
// A whole expression may instead be one of the nicknames @yearly, @annually, @monthly,
// @weekly, @daily or @hourly, each due at second 0 of its usual schedule.
//
// The year field covers the years an Instant can hold, so due times exist from
// 0000-01-01T00:00:00Z up to 9999-12-31T23:59:59Z and never beyond.
//
// Where a zone's clocks jump, due times follow the rules long-lived cron daemons keep:
// - a due time in a gap the clocks skip (spring forward) fires once, at the first second after
//   the gap, however many due times the gap held;
// - a schedule whose hour field names hours fires once in a stretch the clocks repeat (fall
//   back), in its first occurrence;
// - a schedule whose hour field holds "*" or a step ("*/2", "8-18/2") fires in both
//   occurrences, so it keeps its rhythm in elapsed time.
namespace ondrel {

class CronSchedule {
 public:
  static constexpr int LAST_YEAR = 9999;

  // Refuses an expression it cannot read with a one-line reason that names the field and
  // the offending text, e.g. `minute field "*/0": the step must be at least 1`, and a zone
  // the system's database does not hold with "Unknown time zone '{name}'".
  static Result<CronSchedule> parse(std::string_view expression,
                                    std::string_view time_zone = UTC_ZONE_NAME);

  // The first due time strictly after `unix_seconds`, or nothing when none is left before the
  // end of the year 9999. Takes a bounded number of steps for any schedule and any input.
  std::optional<std::int64_t> next_after(std::int64_t unix_seconds) const noexcept;

  // The first due time strictly after `unix_seconds`, or, when none is left, the refusal
  // "Cron expression '...' has no due time" (30 February, 31 April, a past year): a timer on
  // it would never fire. One search, as bounded as next_after.
  Result<std::int64_t> first_due_after(std::int64_t unix_seconds) const;

  // Whether `unix_seconds` is itself a due time: in UTC checked against each field directly,
  // in another zone as a search from the second before finds it.
  bool matches(std::int64_t unix_seconds) const noexcept;

  // The expression exactly as it was given.
  const std::string& expression() const noexcept { return expression_; }

  const TimeZone& time_zone() const noexcept { return zone_; }

  // The years of the year field, one bit each. Copies share their bits, and every set of all
  // years (the field "*", so nearly every expression) is one and the same, so that a schedule
  // costs a hundred bytes or so rather than the 1,256 of its years.
  class YearSet {
   public:
    bool contains(int year) const noexcept;
    void insert(int year);
    // The years first to last, a word at a time.
    void insert_range(int first, int last);
    // The first year from `year` on that the set holds.
    std::optional<int> first_from(int year) const noexcept;

   private:
    using Words = std::array<std::uint64_t, LAST_YEAR / 64 + 1>;
    // The set's own bits to change: sets are changed only while an expression is read, and
    // one sharing its bits copies them first.
    Words& own();

    // None: no year.
    std::shared_ptr<Words> words_;
  };

  // The values each field allows, bit i standing for value i.
  struct Fields {
    std::uint64_t seconds = 0;
    std::uint64_t minutes = 0;
    std::uint32_t hours = 0;
    std::uint32_t days_of_month = 0;
    std::uint16_t months = 0;
    std::uint8_t days_of_week = 0;
    YearSet years;
    // The hour field holds "*" or a step, so the schedule fires again in a repeated hour.
    bool hour_wildcard_or_step = false;
  };

 private:
  CronSchedule(std::string expression, const Fields& fields, TimeZone zone);

  // The first due wall-clock time strictly after `wall_seconds` (see time_zone.hpp), found
  // field by field; in UTC the wall clock is Unix time itself.
  std::optional<std::int64_t> next_wall_after(std::int64_t wall_seconds) const noexcept;
  // The same search mapped through a zone's transitions, by the rules above.
  std::optional<std::int64_t> next_zoned_after(std::int64_t unix_seconds) const noexcept;

  std::string expression_;
  // The fields as read, except that the years keep only those with at least one due day, so
  // that a search never walks through years in vain (30 February, Friday the 31st in a year
  // without one, the 29th of February in a year field of common years).
  Fields fields_;
  // For each weekday of a month's first day, the days 1-31 that both day fields allow.
  std::array<std::uint32_t, 7> due_days_by_first_weekday_{};
  TimeZone zone_;
};

}  // namespace ondrel
