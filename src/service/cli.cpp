/*
 * Defines the options, parses them into an Args record and installs the log from it. Parsing has
 * to come first, since the log level is one of its results.
 */
#include "service/cli.hpp"

#include <CLI/CLI.hpp>

#include "platform/log.hpp"

namespace ondrel {
namespace {

constexpr int kUsageStatus = 2;

void define_options(CLI::App& app, Args& args) {
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->envname("LOG_LEVEL")
      ->option_text("<LOG_LEVEL> [env: LOG_LEVEL]");
  app.add_flag("--stdin-config", args.stdin_config,
               "Read configuration from stdin as JSON instead of environment variables")
      ->envname("STDIN_CONFIG")
      ->check(CLI::IsMember({"true", "false"}))
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->option_text("[env: STDIN_CONFIG=true|false]");
}

}  // namespace

std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
  Args args;
  CLI::App app("Standalone timer sensor for Ondrel automation platform",
               "ondrel-core-timer-sensor");
  // The options write straight into `args`, so it must outlive the parse.
  define_options(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A help request also arrives as a ParseError, with status 0. Any other status of the library
    // becomes 2.
    const int status = app.exit(error, out, err);
    return status == 0 ? 0 : kUsageStatus;
  }
  return args;
}

bool install_log(const Args& args) {
  return log::install(log::resolve_level(args.log_level));
}

}  // namespace ondrel
