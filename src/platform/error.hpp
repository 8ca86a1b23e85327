#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace ondrel {

// An error is a message with an optional cause; callers add context by wrapping, so the
// outermost message says what failed here and the chain below it says why.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  // The chain is immutable and shared, so copying an error never copies its causes.
  const Error* cause() const noexcept { return cause_.get(); }

  // Wraps this error under a new outer message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // The report written on standard error when the process ends with this error.
  std::string report() const;
  // The whole chain on one line, outermost first, joined by ": ", for a log line that must
  // say why (a retried connection, say) and not only what failed.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

// Adds an outer message to the error of a result, leaving a success untouched.
template <typename T>
Result<T> with_context(Result<T>&& result, std::string outer) {
  if (result) {
    return std::move(result);
  }
  return std::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
}

// Ends the process with status 101 after writing the message and where it happened; reserved
// for faults that leave the process unable to run at all (no runtime, no log, no HTTP client).
[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());

}  // namespace ondrel
