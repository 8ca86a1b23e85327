/*
 * Turns a message into one JSON line and writes it whole to standard output, or keeps it in memory
 * while a capture is alive. Callers ask `enabled` first, then `write` either stores the message or
 * passes it through `format_line` and `write_all`. The threshold and the capture level are
 * atomics, so a message that is filtered out costs no lock. Captured entries and standard output
 * each have a mutex of their own.
 */
#include "platform/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/utf8.hpp"

namespace ondrel::log {
namespace {

// Below every `Level` value (1 to 5), so as a threshold it lets nothing through: before `install`
// and without a capture, `enabled` is false even for errors.
constexpr int kNotInstalled = 0;

std::atomic<int> installed_level{kNotInstalled};

// Shared by all `Capture` objects, which hold no data themselves. The mutex guards `entries`;
// `level` is atomic because `enabled` and `write` read it without the lock, and a value other than
// `kNotInstalled` means a capture is alive.
struct CaptureState {
  std::mutex mutex;
  std::atomic<int> level{kNotInstalled};
  std::vector<Capture::Entry> entries;
};

// A function-local static is built on first use, thread-safely, so logging works even during the
// initialization of other globals.
CaptureState& capture_state() {
  static CaptureState state;
  return state;
}

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ASCII only and independent of the locale: 'A' (65) becomes 'a' (97), and other bytes pass
// unchanged.
char lower_ascii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) {
      return false;
    }
  }
  return true;
}

void append_timestamp(std::string& out) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Whole seconds go through the calendar conversion and the remainder is printed as six padded
  // digits: a remainder of 42 ends the stamp in ".000042Z".
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, micros % 1'000'000);
}

// JSON string escaping; invalid UTF-8 becomes U+FFFD so that every line stays valid JSON.
void append_json_string(std::string& out, std::string_view text) {
  // An empty `repaired` means the text was valid and is used without a copy; a repaired text is
  // never empty, since it holds at least one replacement character.
  const std::string repaired = utf8::is_valid(text) ? std::string() : utf8::lossy(text);
  const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  out.push_back('"');
  for (const char c : valid) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Waits until a non-blocking standard output can take more bytes.
bool wait_writable(int fd) {
  pollfd descriptor{fd, POLLOUT, 0};
  return ::poll(&descriptor, 1, -1) >= 0 || errno == EINTR;
}

// One write(2) per line in the common case; partial writes are completed so that a line is
// never cut, and the lock keeps lines of different threads apart.
int write_all(int fd, std::string_view line) {
  // Held until the whole line is out, also while waiting for a full pipe, so no other thread's
  // line can land between two partial writes.
  std::lock_guard lock(stdout_mutex());
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written >= 0) {
      // After 100 of 300 bytes the view covers the remaining 200, and the loop goes on from there.
      line.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) {
      continue;
    }
    return errno;
  }
  return 0;
}

// Goes straight to standard error, since logging it would take the path that has just failed. The
// result is ignored because there is nowhere left to report to.
void report_write_failure(int error_number) {
  const std::string text = fmt::format("Failed to write a log line to standard output: {}\n",
                                       std::strerror(error_number));
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

// "+4" and "4" give Debug, while "0" and "9" are numbers out of range and give Info. Text that is
// not wholly a number, or too large for `unsigned`, goes on to the names, compared with the sign
// still in place, so "+debug" gives Info.
Level resolve_level(std::string_view text) noexcept {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  unsigned value = 0;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (!digits.empty() && status == std::errc() && end == digits.data() + digits.size()) {
    return (value >= 1 && value <= 5) ? static_cast<Level>(value) : Level::Info;
  }
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (equals_ignoring_case(text, level_name(level))) {
      return level;
    }
  }
  return Level::Info;
}

bool install(Level level) {
  int expected = kNotInstalled;
  // The exchange succeeds only from `kNotInstalled`, so of several threads installing at once
  // exactly one gets true.
  return installed_level.compare_exchange_strong(expected, static_cast<int>(level));
}

bool enabled(Level level) noexcept {
  const int capture_level = capture_state().level.load(std::memory_order_relaxed);
  // A capture's level replaces the installed one rather than combining with it, so a capture at
  // Trace sees debug messages even when Info is installed.
  const int threshold = capture_level != kNotInstalled
                            ? capture_level
                            : installed_level.load(std::memory_order_relaxed);
  return static_cast<int>(level) <= threshold;
}

unsigned long thread_number() {
  static std::atomic<unsigned long> next{1};
  // Drawn once per thread on its first call and kept for the thread's life.
  thread_local const unsigned long number = next.fetch_add(1);
  return number;
}

std::string format_line(Level level, std::string_view message) {
  std::string line;
  // The parts around the message take 108 characters with a five-letter level, leaving room for a
  // four-digit thread number; escapes may still make the string grow.
  line.reserve(message.size() + 112);
  line.append("{\"timestamp\":\"");
  append_timestamp(line);
  line.append("\",\"level\":\"");
  line.append(level_name(level));
  line.append("\",\"fields\":{\"message\":");
  append_json_string(line, message);
  fmt::format_to(std::back_inserter(line), "}},\"threadId\":\"ThreadId({})\"}}\n", thread_number());
  return line;
}

void write(Level level, std::string_view message) {
  CaptureState& capture = capture_state();
  if (capture.level.load(std::memory_order_relaxed) != kNotInstalled) {
    std::lock_guard lock(capture.mutex);
    capture.entries.push_back({level, std::string(message)});
    return;
  }
  if (const int error_number = write_all(STDOUT_FILENO, format_line(level, message))) {
    report_write_failure(error_number);
  }
}

// Captures share one state: starting a second while the first is alive empties the list, and
// whichever ends first stops the capturing for both.
Capture::Capture(Level level) {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  capture.entries.clear();
  capture.level.store(static_cast<int>(level));
}

Capture::~Capture() {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  capture.level.store(kNotInstalled);
  capture.entries.clear();
}

// Returns a copy made under the lock, so callers can walk it while other threads keep logging.
std::vector<Capture::Entry> Capture::entries() const {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  return capture.entries;
}

std::vector<std::string> Capture::messages(std::optional<Level> level) const {
  std::vector<std::string> out;
  for (const Entry& entry : entries()) {
    if (!level || entry.level == *level) {
      out.push_back(entry.message);
    }
  }
  return out;
}

// Matches a whole message, not a part of one.
bool Capture::contains(std::string_view message) const {
  for (const Entry& entry : entries()) {
    if (entry.message == message) {
      return true;
    }
  }
  return false;
}

void Capture::clear() {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  capture.entries.clear();
}

}  // namespace ondrel::log
