#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

// Checks shared by the reader fuzz targets; a violated one aborts so libFuzzer keeps the input.
namespace ondrel::fuzz {

// Error texts are one line, since they end up inside single log lines and reports.
inline void require_one_line(const std::string& message) {
  if (message.empty() || message.find('\n') != std::string::npos) {
    std::abort();
  }
}

// Readers of text end every error with the place where reading stopped.
inline void require_position(std::string_view message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos || message.find(" column ", at) == std::string_view::npos) {
    std::abort();
  }
}

}  // namespace ondrel::fuzz
