/*
 * Runs parse_args in-process on made-up command lines and environments, capturing what it prints.
 * The parse helper sets up both variables, makes the call and clears them again, so each case
 * starts from a known environment. The tests then look at which alternative came back: the parsed
 * Args, or an int exit status for help and usage errors.
 */
#include "service/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace ondrel {
namespace {

struct Parsed {
  std::variant<Args, int> result;
  std::string out;
  std::string err;
};

// A null value means the variable is unset, which also removes one inherited from the shell that
// runs the tests. The environment belongs to the whole process, so calls must not overlap on
// several threads.
Parsed parse(std::vector<const char*> args, const char* log_level_env = nullptr,
             const char* stdin_config_env = nullptr) {
  log_level_env ? ::setenv("LOG_LEVEL", log_level_env, 1) : ::unsetenv("LOG_LEVEL");
  stdin_config_env ? ::setenv("STDIN_CONFIG", stdin_config_env, 1) : ::unsetenv("STDIN_CONFIG");
  // Takes the place of argv[0], so the cases list only the real arguments.
  args.insert(args.begin(), "ondrel-core-timer-sensor");
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse_args(static_cast<int>(args.size()), args.data(), out, err);
  ::unsetenv("LOG_LEVEL");
  ::unsetenv("STDIN_CONFIG");
  return {std::move(result), out.str(), err.str()};
}

// A flag beats its variable, as "--stdin-config" does over "false". Log levels come back as typed:
// "Trace" keeps its capital and "5" stays text.
TEST(ParseArgs, CommandLineThenEnvironmentThenDefault) {
  struct Case {
    std::vector<const char*> args;
    const char* log_level_env;
    const char* stdin_config_env;
    std::string log_level;
    bool stdin_config;
  };
  const Case cases[] = {
      {{}, nullptr, nullptr, "info", false},
      {{}, "debug", nullptr, "debug", false},
      {{"--log-level", "warn"}, "debug", nullptr, "warn", false},
      {{"-l", "Trace"}, nullptr, nullptr, "Trace", false},
      {{"--log-level=5"}, nullptr, nullptr, "5", false},
      {{"--stdin-config"}, nullptr, nullptr, "info", true},
      {{}, nullptr, "true", "info", true},
      {{}, nullptr, "false", "info", false},
      {{"--stdin-config"}, nullptr, "false", "info", true},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.args, c.log_level_env, c.stdin_config_env);
    const Args* args = std::get_if<Args>(&parsed.result);
    // get_if gives null when a status came back instead; stopping here protects the dereferences
    // below and shows the parser's message.
    ASSERT_NE(args, nullptr) << parsed.err;
    EXPECT_EQ(args->log_level, c.log_level);
    EXPECT_EQ(args->stdin_config, c.stdin_config);
  }
}

TEST(ParseArgs, HelpAndUsageErrorsGiveTheirStatus) {
  const Parsed help = parse({"--help"});
  EXPECT_EQ(std::get<int>(help.result), 0);
  EXPECT_NE(help.out.find("Standalone timer sensor for Ondrel automation platform"),
            std::string::npos);
  EXPECT_NE(help.out.find("<LOG_LEVEL>"), std::string::npos);

  // Besides unknown and positional arguments, this covers an option without its value, repeated
  // options and a value given to a plain switch.
  const std::vector<std::vector<const char*>> usage_errors = {{"--bogus"},
                                                              {"--log-level"},
                                                              {"-l", "a", "-l", "b"},
                                                              {"--stdin-config", "--stdin-config"},
                                                              {"--stdin-config=false"},
                                                              {"positional"}};
  for (const auto& args : usage_errors) {
    const Parsed parsed = parse(args);
    EXPECT_EQ(std::get<int>(parsed.result), 2) << args[0];
    EXPECT_FALSE(parsed.err.empty());
  }
  // Only the exact lower-case words are accepted, so "TRUE" fails too, and the message has to name
  // both of them.
  for (const char* value : {"1", "yes", "TRUE"}) {
    const Parsed parsed = parse({}, nullptr, value);
    EXPECT_EQ(std::get<int>(parsed.result), 2) << value;
    EXPECT_NE(parsed.err.find("true"), std::string::npos);
    EXPECT_NE(parsed.err.find("false"), std::string::npos);
  }
}

}  // namespace
}  // namespace ondrel
