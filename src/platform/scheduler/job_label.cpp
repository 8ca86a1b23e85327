/*
 * Formats a label as its word, a space and its number.
 */
#include "platform/scheduler/job_label.hpp"

#include <fmt/format.h>

namespace ondrel {

std::string JobLabel::text() const {
  if (empty()) {
    return {};
  }
  return fmt::format("{} {}", word_, number_);
}

}  // namespace ondrel
