#include "event_record.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/runtime/time.hpp"

namespace timerbench {
namespace {

// The text just after `"member":` and any spaces. The record's own members and the bodies
// both senders write are flat enough that the first occurrence is the one meant.
std::optional<std::string_view> after_member(std::string_view line, std::string_view member) {
  // Both quotes and the colon belong to the key, so `count` cannot match inside "execution_count".
  const std::string key = "\"" + std::string(member) + "\":";
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(at + key.size());
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  return rest;
}

// from_chars stops at the first character outside the number, so `17,` gives 17. It skips no
// leading space, which is why after_member strips it.
template <typename Number>
std::optional<Number> number_at(std::optional<std::string_view> text) {
  Number value{};
  if (!text) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// The result is a view into the line and ends at the next quote; escapes are not decoded.
std::optional<std::string_view> string_at(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->front() != '"') {
    return std::nullopt;
  }
  const std::size_t end = text->find('"', 1);
  return end == std::string_view::npos ? std::nullopt : std::optional(text->substr(1, end - 1));
}

std::optional<ArrivedEvent> event_of(std::string_view line) {
  if (line.find(R"("path":"/api/v1/events")") == std::string_view::npos) {
    return std::nullopt;
  }
  const auto instance = string_at(after_member(line, "trigger_instance_id"));
  const auto fired_text = string_at(after_member(line, "fired_at"));
  const auto arrived = number_at<double>(after_member(line, "arrived_at"));
  const auto count = number_at<std::uint64_t>(after_member(line, "execution_count"));
  if (!instance || !instance->starts_with("rule_") || !fired_text || !arrived || !count) {
    return std::nullopt;
  }
  const auto rule = number_at<std::int64_t>(instance->substr(5));
  const auto fired = ondrel::parse_rfc3339(*fired_text);
  if (!rule || !fired) {
    return std::nullopt;
  }
  return ArrivedEvent{.rule = *rule,
                      .count = *count,
                      .arrived_at = *arrived,
                      .fired_second = fired->unix_seconds()};
}

}  // namespace

RecordReader::RecordReader(const std::string& record_path, std::uintmax_t start) {
  // Created here if the stand-in has not yet, so both write and read the same file.
  std::ofstream(record_path, std::ios::app);
  record_.open(record_path);
  record_.seekg(static_cast<std::streamoff>(start));
}

// Reading leaves the stream in its end-of-file state, so a second call returns nothing even if the
// record has grown.
std::vector<ArrivedEvent> RecordReader::read_events() {
  std::vector<ArrivedEvent> events;
  std::string line;
  while (std::getline(record_, line)) {
    if (auto event = event_of(line)) {
      events.push_back(*event);
    }
  }
  return events;
}

void wait_for_quiet_record(const std::string& record_path, std::chrono::milliseconds quiet,
                           std::chrono::seconds limit) {
  using std::chrono::steady_clock;
  const auto give_up = steady_clock::now() + limit;
  // Starting from 0 makes a record that already holds bytes count as growing at the first look, so
  // it is then watched for a full `quiet`. An empty or unreadable one returns once `quiet` has
  // passed.
  std::uintmax_t last_size = 0;
  auto last_growth = steady_clock::now();
  while (steady_clock::now() < give_up) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(record_path, error);
    if (!error && size != last_size) {
      last_size = size;
      last_growth = steady_clock::now();
    } else if (steady_clock::now() - last_growth >= quiet) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace timerbench
