#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "fuzz_checks.hpp"
#include "platform/runtime/time.hpp"
#include "platform/scheduler/cron.hpp"

// Cron expressions come from rule parameters on the broker. Whatever text arrives must be read
// or refused in one line, and every due time found must lie strictly after its start, be due
// itself and be the first: none of the seconds just after the start may be due unnoticed. An
// expression with no due time left is refused in one line, and only such a one. Each input is
// read in one of a few zones, UTC or one whose clocks change, chosen by the input too.
namespace {

using ondrel::CronSchedule;
using ondrel::Instant;

constexpr std::string_view ZONES[] = {"UTC", "Europe/Berlin", "America/New_York",
                                      "Australia/Lord_Howe", "Asia/Kathmandu"};

std::uint64_t hash_of(std::string_view text) {
  std::uint64_t hash = 14'695'981'039'346'656'037u;
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1'099'511'628'211u;
  }
  return hash;
}

// A start that depends on the input, so that the corpus explores days and years as well.
std::int64_t start_from(std::string_view text) {
  constexpr auto SPAN =
      static_cast<std::uint64_t>(Instant::MAX_UNIX_SECONDS - Instant::MIN_UNIX_SECONDS + 1);
  return Instant::MIN_UNIX_SECONDS + static_cast<std::int64_t>(hash_of(text) % SPAN);
}

std::string_view zone_for(std::string_view text) {
  return ZONES[(hash_of(text) >> 32) % std::size(ZONES)];
}

// A timer's start is refused exactly when no due time is left, with a one-line reason.
void check_first_due(const CronSchedule& schedule, std::int64_t after) {
  const ondrel::Result<std::int64_t> first = schedule.first_due_after(after);
  const std::optional<std::int64_t> next = schedule.next_after(after);
  if (first.has_value() != next.has_value() || (first && *first != *next)) {
    std::abort();
  }
  if (!first) {
    ondrel::fuzz::require_one_line(first.error().message());
  }
}

void check_walk(const CronSchedule& schedule, std::int64_t after) {
  for (int step = 0; step < 3; ++step) {
    const std::optional<std::int64_t> next = schedule.next_after(after);
    if (!next) {
      return;
    }
    if (*next <= after || *next > Instant::MAX_UNIX_SECONDS || !schedule.matches(*next)) {
      std::abort();
    }
    for (std::int64_t skipped = after + 1; skipped < *next && skipped <= after + 3; ++skipped) {
      if (schedule.matches(skipped)) {
        std::abort();
      }
    }
    after = *next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ondrel::Result<CronSchedule> schedule = CronSchedule::parse(text, zone_for(text));
  if (!schedule) {
    ondrel::fuzz::require_one_line(schedule.error().message());
    return 0;
  }
  if (schedule->expression() != text) {
    std::abort();
  }
  constexpr std::int64_t STARTS[] = {
      std::numeric_limits<std::int64_t>::min(),
      Instant::MIN_UNIX_SECONDS - 1,
      -1,
      1'750'000'000,
      4'107'542'399,  // 2100-02-28T23:59:59Z, before the 1st of March of a common year
      1'743'296'399,  // 2025-03-30T00:59:59Z, before Berlin's clocks skip an hour
      1'761'438'600,  // 2025-10-26T00:30:00Z, in the first of Berlin's two 02:30s
      1'761'442'200,  // 2025-10-26T01:30:00Z, in the second
      Instant::MAX_UNIX_SECONDS - 1,
      std::numeric_limits<std::int64_t>::max(),
  };
  for (const std::int64_t start : STARTS) {
    check_walk(*schedule, start);
  }
  check_walk(*schedule, start_from(text));
  check_first_due(*schedule, start_from(text));
  check_first_due(*schedule, 1'750'000'000);
  return 0;
}
