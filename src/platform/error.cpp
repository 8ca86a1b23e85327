/*
 * Turns an error and its causes into text by following the cause pointers inward from the
 * outermost error, either joined in one string or laid out as a report. The fatal path stands
 * apart: it takes a plain message and ends the process itself.
 */
#include "platform/error.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ondrel {
namespace {

// Writes a possibly multi-line text so that every line after the first keeps the indentation
// of the first one.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    // On the last line `newline` is npos, and substr clamps the oversized count to what remains.
    out.append(text.substr(start, newline - start));
    if (newline == std::string_view::npos) {
      return;
    }
    out.push_back('\n');
    start = newline + 1;
    out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* cause = this->cause(); cause != nullptr; cause = cause->cause()) {
    out.append(": ");
    out.append(cause->message());
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: ";
  out.append(message_);
  // Gathered before printing because the layout depends on whether there is more than one.
  std::vector<const Error*> causes;
  for (const Error* cause = this->cause(); cause != nullptr; cause = cause->cause()) {
    causes.push_back(cause);
  }
  if (!causes.empty()) {
    out.append("\n\nCaused by:");
    const bool numbered = causes.size() > 1;
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out.push_back('\n');
      if (numbered) {
        // Five columns plus ": " make the 7 that continuation lines are indented by; index 0 gives
        // "    0: ".
        out.append(fmt::format("{:>5}: ", i));
        append_indented(out, causes[i]->message(), 7);
      } else {
        out.append("    ");
        append_indented(out, causes[i]->message(), 4);
      }
    }
  }
  out.push_back('\n');
  return out;
}

void fatal_stop(std::string_view message, std::source_location where) {
  const std::string text = fmt::format("fatal: {}\n  at {}:{} ({})\n", message, where.file_name(),
                                       where.line(), where.function_name());
  // A plain write: this must work even when nothing else of the process does.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  // Skips destructors, atexit handlers and the flushing of stdio buffers.
  std::_Exit(101);
}

}  // namespace ondrel
