#pragma once

#include <iosfwd>
#include <string>
#include <variant>

namespace ondrel {

// The command-line record.
struct Args {
  std::string log_level = "info";
  bool stdin_config = false;
};

// Parses the arguments and the LOG_LEVEL and STDIN_CONFIG variables (the command line wins
// over the environment). A help request or a usage error gives the exit status instead, after
// the parser has written the help to `out` or the error to `err`.
std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

// Installs the process-wide log at the level the record names; false when a log is installed
// already.
[[nodiscard]] bool install_log(const Args& args);

}  // namespace ondrel
