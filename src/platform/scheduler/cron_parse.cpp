/*
 * Turns the text of a cron expression into the bit sets and year set that CronSchedule searches.
 * The text is split at white space, a leading "@" swaps a nickname for its six fields, and each
 * field is then read against its row in a rule table. A field passes through a list of terms
 * (first, last, step) before it becomes bits, so ranges, steps and names share one form. The first
 * refusal ends the reading and travels up unchanged to parse, which builds a schedule only when
 * both the expression and the zone were accepted.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "platform/quote.hpp"
#include "platform/scheduler/cron.hpp"

// Reading cron expressions. Every refusal names the field and quotes it, and then says what
// is wrong with the part that broke it, so that a rule's author can fix it from the log alone.
namespace ondrel {
namespace {

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"SUN", "MON", "TUE", "WED",
                                                           "THU", "FRI", "SAT"};

// What one field accepts; min and max are both inclusive.
struct FieldRule {
  std::string_view name;
  int min = 0;
  int max = 0;
  // Names stand for min, min + 1, ...; `names_are` says what they are in a refusal.
  std::span<const std::string_view> names;
  std::string_view names_are;
  bool question_mark = false;
};

// These index the rule table, the split fields and the terms alike, so their order has to be the
// order in which the fields are written.
constexpr std::size_t SECOND = 0, MINUTE = 1, HOUR = 2, DAY_OF_MONTH = 3, MONTH = 4,
                      DAY_OF_WEEK = 5, YEAR = 6;

const std::array<FieldRule, 7> FIELD_RULES = {{
    {"second", 0, 59, {}, {}, false},
    {"minute", 0, 59, {}, {}, false},
    {"hour", 0, 23, {}, {}, false},
    {"day-of-month", 1, 31, {}, {}, true},
    {"month", 1, 12, MONTH_NAMES, "months are JAN to DEC", false},
    {"day-of-week", 0, 6, WEEKDAY_NAMES, "weekdays are SUN to SAT", true},
    {"year", 0, CronSchedule::LAST_YEAR, {}, {}, false},
}};

struct Nickname {
  std::string_view name;
  std::string_view fields;
};

// Each text has six fields, so the year stays open. Only "@hourly" has "*" as its hour, so it
// alone fires again in a repeated hour.
constexpr std::array<Nickname, 6> NICKNAMES = {{
    {"@yearly", "0 0 0 1 1 *"},
    {"@annually", "0 0 0 1 1 *"},
    {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"},
    {"@daily", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
}};

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Lengths must agree too, so "JANUARY" does not match "JAN".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return upper_ascii(x) == upper_ascii(y); });
}

// Values first to last, every step-th.
struct Term {
  int first = 0;
  int last = 0;
  int step = 1;
};

// Reads one field into its terms; each refusal carries the field's name and text.
class FieldReader {
 public:
  FieldReader(const FieldRule& rule, std::string_view text) : rule_(rule), text_(text) {}

  Result<std::vector<Term>> read() const {
    std::vector<Term> terms;
    std::string_view rest = text_;
    // A trailing comma leaves an empty rest that is still read as an item, so "1," is refused
    // rather than taken as "1".
    for (;;) {
      const std::size_t comma = rest.find(',');
      Result<Term> term = item(rest.substr(0, comma));
      if (!term) {
        return std::unexpected(std::move(term.error()));
      }
      terms.push_back(*term);
      if (comma == std::string_view::npos) {
        return terms;
      }
      rest.remove_prefix(comma + 1);
    }
  }

 private:
  std::unexpected<Error> refuse(std::string_view reason) const {
    return fail(fmt::format("{} field {}: {}", rule_.name, debug_quote(text_), reason));
  }

  // "*", "?", a, a-b, each optionally followed by "/step".
  Result<Term> item(std::string_view text) const {
    if (text.empty()) {
      return refuse("a list item is empty");
    }
    // The step is split off first, so "5-20/7" becomes the range 5 to 20 with step 7, giving 5, 12
    // and 19. A second slash stays in the step's text and is refused there as not a whole number.
    const std::size_t slash = text.find('/');
    const std::string_view base = text.substr(0, slash);
    Result<Term> term = range(base, slash != std::string_view::npos);
    if (!term || slash == std::string_view::npos) {
      return term;
    }
    const Result<int> step_value = step(text.substr(slash + 1));
    if (!step_value) {
      return std::unexpected(step_value.error());
    }
    term->step = *step_value;
    return term;
  }

  // A lone value with a step runs to the end of the field.
  Result<Term> range(std::string_view text, bool stepped) const {
    if (text == "*" || text == "?") {
      if (text == "?" && !rule_.question_mark) {
        return refuse("\"?\" is allowed only in the day-of-month and day-of-week fields");
      }
      return Term{rule_.min, rule_.max, 1};
    }
    const std::size_t dash = text.find('-');
    const Result<int> first = value(text.substr(0, dash));
    if (!first) {
      return std::unexpected(first.error());
    }
    if (dash == std::string_view::npos) {
      // In the minute field "50" is 50 to 50, while "50/4" is 50 to 59 and gives 50, 54 and 58.
      return Term{*first, stepped ? rule_.max : *first, 1};
    }
    const Result<int> last = value(text.substr(dash + 1));
    if (!last) {
      return std::unexpected(last.error());
    }
    // Ranges do not wrap round: "FRI-MON" is 5 to 1 and is refused, so first <= last holds for
    // every term.
    if (*first > *last) {
      return refuse(fmt::format("the range {} runs backwards", debug_quote(text)));
    }
    return Term{*first, *last, 1};
  }

  Result<int> value(std::string_view text) const {
    if (text.empty()) {
      return refuse("a value is missing");
    }
    // Only text made wholly of letters is looked up as a name; a mixture such as "5x" falls
    // through and is refused by its first unfitting character.
    if (is_letter(text.front()) && std::ranges::all_of(text, is_letter)) {
      return name(text);
    }
    const std::optional<int> number = whole_number(text);
    if (!number) {
      return refuse(unexpected_character(text));
    }
    // This check bounds every value that is later used as a shift count or a year.
    if (*number < rule_.min || *number > rule_.max) {
      return refuse(fmt::format("{} is out of range {}-{}", text, rule_.min, rule_.max));
    }
    return *number;
  }

  Result<int> name(std::string_view text) const {
    if (rule_.names.empty()) {
      return refuse(fmt::format("{} is not a number", debug_quote(text)));
    }
    for (std::size_t i = 0; i < rule_.names.size(); ++i) {
      if (equal_ignoring_case(text, rule_.names[i])) {
        // The table's position counts from the field's minimum: JAN is 1 + 0 = 1, SUN is 0 + 0 =
        // 0.
        return rule_.min + static_cast<int>(i);
      }
    }
    return refuse(fmt::format("unknown name {}; {}", debug_quote(text), rule_.names_are));
  }

  Result<int> step(std::string_view text) const {
    if (text.empty()) {
      return refuse("the step after \"/\" is missing");
    }
    const std::optional<int> number = whole_number(text);
    if (!number) {
      return refuse(fmt::format("the step {} is not a whole number", debug_quote(text)));
    }
    if (*number == 0) {
      return refuse("the step must be at least 1");
    }
    const int span = rule_.max - rule_.min + 1;
    if (*number > span) {
      return refuse(fmt::format("the step {} is larger than the field's {} values", text, span));
    }
    return *number;
  }

  // Saturates far above any field's range, so that the text decides the refusal.
  static std::optional<int> whole_number(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, is_digit)) {
      return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
      // Capping at each digit keeps the next multiplication within int however long the text is:
      // at most 1,000,000 * 10 + 9.
      value = std::min(value * 10 + (c - '0'), 1'000'000);
    }
    return value;
  }

  // Names the first character that cannot continue what the text started as.
  static std::string unexpected_character(std::string_view text) {
    // The text is neither all digits nor all letters here, so the loop stops before its end: at
    // "x" in "5x", at "1" in "MO1", and at once for "#5".
    const bool digits = is_digit(text.front());
    std::size_t at = 0;
    while (at < text.size() && (digits ? is_digit(text[at]) : is_letter(text[at]))) {
      ++at;
    }
    return fmt::format("unexpected character {}", debug_quote(text.substr(at, 1)));
  }

  // Both the rule and the text are borrowed, so they must outlive the reader.
  const FieldRule& rule_;
  std::string_view text_;
};

template <typename Apply>
void for_each_value(const std::vector<Term>& terms, Apply apply) {
  for (const Term& term : terms) {
    // Ends only because the step is at least 1, which reading a step ensures.
    for (int value = term.first; value <= term.last; value += term.step) {
      apply(value);
    }
  }
}

template <typename Bits>
Bits to_bits(const std::vector<Term>& terms) {
  Bits bits = 0;
  // The one is widened to Bits before the shift, since second 59 would not fit in an int.
  // Overlapping terms such as "1-5,3" just set the same bit twice.
  for_each_value(terms, [&](int value) { bits |= static_cast<Bits>(Bits{1} << value); });
  return bits;
}

// The first seven fields, and how many there are in all.
struct Split {
  // Views into the text that was split, valid only as long as it is.
  std::array<std::string_view, 7> fields;
  std::size_t count = 0;
};

Split split_fields(std::string_view text) {
  Split split;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && is_space(text[at])) {
      ++at;
    }
    if (at == text.size()) {
      return split;
    }
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) {
      ++at;
    }
    // Fields past the seventh are counted but not stored, so the refusal can still tell how many
    // were found.
    if (split.count < split.fields.size()) {
      split.fields[split.count] = text.substr(start, at - start);
    }
    ++split.count;
  }
}

// Needs a count of 6 or 7: a larger one would index past the tables, and a smaller one would leave
// a field without values.
Result<CronSchedule::Fields> read_fields(const Split& split) {
  CronSchedule::Fields fields;
  std::array<std::vector<Term>, 7> terms;
  // Stands in for a missing year field and is overwritten when a seventh field is read.
  terms[YEAR] = {Term{FIELD_RULES[YEAR].min, FIELD_RULES[YEAR].max, 1}};
  for (std::size_t i = 0; i < split.count; ++i) {
    Result<std::vector<Term>> read = FieldReader(FIELD_RULES[i], split.fields[i]).read();
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    terms[i] = std::move(*read);
  }
  fields.seconds = to_bits<std::uint64_t>(terms[SECOND]);
  fields.minutes = to_bits<std::uint64_t>(terms[MINUTE]);
  fields.hours = to_bits<std::uint32_t>(terms[HOUR]);
  // The field has been read, so a "*" or a "/" in it is a wildcard or a step ("?" is refused).
  fields.hour_wildcard_or_step = split.fields[HOUR].find_first_of("*/") != std::string_view::npos;
  fields.days_of_month = to_bits<std::uint32_t>(terms[DAY_OF_MONTH]);
  fields.months = to_bits<std::uint16_t>(terms[MONTH]);
  fields.days_of_week = to_bits<std::uint8_t>(terms[DAY_OF_WEEK]);
  for (const Term& term : terms[YEAR]) {
    // A plain range goes in a word at a time, and the full range 0 to 9999 takes the shared set of
    // all years. A stepped one such as "2024/4" has to go in year by year.
    if (term.step == 1) {
      fields.years.insert_range(term.first, term.last);
    } else {
      for_each_value({term}, [&](int year) { fields.years.insert(year); });
    }
  }
  return fields;
}

Result<CronSchedule::Fields> read_nickname(const Split& split) {
  if (split.count > 1) {
    return fail(fmt::format("the nickname {} must stand alone", debug_quote(split.fields[0])));
  }
  for (const Nickname& nickname : NICKNAMES) {
    if (equal_ignoring_case(split.fields[0], nickname.name)) {
      return read_fields(split_fields(nickname.fields));
    }
  }
  return fail(fmt::format(
      "unknown nickname {}; known are @yearly, @annually, @monthly, @weekly, @daily and @hourly",
      debug_quote(split.fields[0])));
}

Result<CronSchedule::Fields> read_expression(const Split& split) {
  if (split.count == 0) {
    return fail("the cron expression is empty");
  }
  // Tested before the number of fields, since a nickname is a single field and would fail that
  // check.
  if (split.fields[0].starts_with('@')) {
    return read_nickname(split);
  }
  if (split.count != 6 && split.count != 7) {
    return fail(fmt::format(
        "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), "
        "found {}",
        split.count));
  }
  return read_fields(split);
}

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view expression, std::string_view time_zone) {
  const Result<Fields> fields = read_expression(split_fields(expression));
  if (!fields) {
    return std::unexpected(fields.error());
  }
  // The expression is read first, so when both are wrong the refusal is about the expression.
  Result<TimeZone> zone = TimeZone::locate(time_zone);
  if (!zone) {
    return std::unexpected(std::move(zone.error()));
  }
  // Success does not promise a due time: "0 0 0 30 2 *" parses, but the constructor drops every
  // year from it, and first_due_after then refuses it.
  return CronSchedule(std::string(expression), *fields, *zone);
}

}  // namespace ondrel
