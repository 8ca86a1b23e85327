#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process-wide log: one JSON object per line on standard output, filtered by one level
// that is fixed when the log is installed.
namespace ondrel::log {

// Ordered from most to least severe; a message is written when its level is at most the
// installed one.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;

// "1".."5" (optionally "+"-prefixed) or a level name in any case; anything else is INFO.
Level resolve_level(std::string_view text) noexcept;

// Installs the log at `level` writing to standard output. Returns false when a log is already
// installed; the installed one is kept.
bool install(Level level);

bool enabled(Level level) noexcept;

// Formats and writes one line; the caller has already checked `enabled`.
void write(Level level, std::string_view message);

// The identifier of the calling thread as shown in log lines: 1 for the first thread that
// asks, then counting up.
unsigned long thread_number();

// One complete log line, newline included, for `message` written now by this thread.
std::string format_line(Level level, std::string_view message);

// Lets tests see the lines that would go to standard output, at a level of their choosing.
// While a capture is alive every line goes to it instead of standard output.
class Capture {
 public:
  explicit Capture(Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The messages captured so far, oldest first, each with its level.
  struct Entry {
    Level level;
    std::string message;
  };
  std::vector<Entry> entries() const;
  std::vector<std::string> messages(std::optional<Level> level = std::nullopt) const;
  bool contains(std::string_view message) const;
  void clear();
};

template <typename... Args>
void emit(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) {
    write(level, fmt::format(format, std::forward<Args>(args)...));
  }
}

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, format, std::forward<Args>(args)...);
}

}  // namespace ondrel::log
