/*
 * Covers how a sensor's settings are loaded from environment variables, how a token is taken from
 * a file, and how a finished configuration is validated. The loading tests put a chosen set of
 * variables in place through SensorEnvironment, call load_from_env while that object lives, and
 * then compare fields or error texts. Loading and validating are separate steps: the first accepts
 * odd or empty values as they are, and the second refuses them. The environment belongs to the
 * whole process, so these tests must not overlap with other code that reads or changes it.
 */
#include "service/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "service/token_file.hpp"
#include "unit/temp_folder.hpp"

namespace ondrel {
namespace {

// SensorEnvironment clears and restores just these names. A variable that a test sets but that is
// not listed here would stay set for the tests after it.
const char* const kVariables[] = {"ONDREL_API_URL",       "ONDREL_API_TOKEN",   "ONDREL_SENSOR_REF",
                                  "ONDREL_MQ_URL",        "ONDREL_MQ_EXCHANGE", "ONDREL_LOG_LEVEL",
                                  "ONDREL_API_TOKEN_FILE"};

// Sets exactly the given sensor variables for one test and restores the environment after.
class SensorEnvironment {
 public:
  // Clears the listed variables before setting the given ones, so a value from the developer's
  // shell cannot stand in for one that a test left out.
  explicit SensorEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      if (const char* old = std::getenv(name)) {
        // Copied into a string before the variable is unset, because the pointer from getenv may
        // not outlast a change to the environment. A variable that was unset gets no entry, while
        // one set to an empty string does, so the destructor can tell them apart.
        saved_[name] = old;
      }
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Unsets first, so that a variable the test added and that did not exist before is gone
  // afterwards, then puts the saved values back.
  ~SensorEnvironment() {
    for (const char* name : kVariables) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

// The smallest environment that loads. Tests copy it and change the copy, so one test's edits do
// not reach another.
const std::map<std::string, std::string> kRequired = {
    {"ONDREL_API_URL", "http://api"},
    {"ONDREL_API_TOKEN", "token"},
    {"ONDREL_SENSOR_REF", "sensor"},
    {"ONDREL_MQ_URL", "amqp://mq"},
};

TEST(LoadFromEnv, ReadsEveryFieldAndDefaultsTheOptionalOnes) {
  SensorEnvironment env(kRequired);
  const Result<SensorConfig> config = load_from_env();
  ASSERT_TRUE(config) << config.error().message();
  // The fields are filled by position and are strings, so reordering them in SensorConfig could
  // still compile while putting values in the wrong place. The last one, api_token_file, is empty
  // because no file was named.
  EXPECT_EQ(*config,
            (SensorConfig{"http://api", "token", "sensor", "amqp://mq", "ondrel", "info", ""}));
}

// A default replaces an absent variable, not an empty one. The empty exchange loaded here is a
// value that validate refuses later.
TEST(LoadFromEnv, TakesPresentValuesVerbatimEvenWhenEmpty) {
  auto values = kRequired;
  values["ONDREL_MQ_EXCHANGE"] = "";
  values["ONDREL_LOG_LEVEL"] = " Nonsense ";
  values["ONDREL_SENSOR_REF"] = " padded ";
  SensorEnvironment env(values);
  const Result<SensorConfig> config = load_from_env();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mq_exchange, "");
  EXPECT_EQ(config->log_level, " Nonsense ");
  EXPECT_EQ(config->sensor_ref, " padded ");
}

TEST(LoadFromEnv, ReportsTheFirstMissingOrInvalidVariableWithItsCause) {
  struct Case {
    std::vector<std::string> removed;
    std::map<std::string, std::string> replaced;
    std::string message;
    std::string cause;
  };
  // The second case removes two variables and expects only the token to be named, which fixes the
  // order of the checks. In the fourth, the invalid byte appears in the cause as \xFF and the
  // quote is escaped, so the report itself stays printable.
  const Case cases[] = {
      {{"ONDREL_API_URL"},
       {},
       "ONDREL_API_URL environment variable is required",
       "environment variable not found"},
      {{"ONDREL_API_TOKEN", "ONDREL_MQ_URL"},
       {},
       "ONDREL_API_TOKEN environment variable is required",
       "environment variable not found"},
      {{"ONDREL_MQ_URL"},
       {},
       "ONDREL_MQ_URL environment variable is required",
       "environment variable not found"},
      {{},
       {{"ONDREL_SENSOR_REF", "bad\xff\"x"}},
       "ONDREL_SENSOR_REF environment variable is required",
       "environment variable was not valid unicode: \"bad\\xFF\\\"x\""},
      // The token is a secret: its bytes stay out of the error report.
      {{},
       {{"ONDREL_API_TOKEN", "secret\xff"}},
       "ONDREL_API_TOKEN environment variable is required",
       "environment variable was not valid unicode: the value of ONDREL_API_TOKEN is not shown"},
  };
  for (const Case& c : cases) {
    auto values = kRequired;
    for (const std::string& name : c.removed) {
      values.erase(name);
    }
    for (const auto& [name, value] : c.replaced) {
      values[name] = value;
    }
    SensorEnvironment env(values);
    const Result<SensorConfig> config = load_from_env();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
    // Stops the test here if there is no cause, since the next line dereferences it.
    ASSERT_NE(config.error().cause(), nullptr);
    EXPECT_EQ(config.error().cause()->message(), c.cause);
  }
}

TEST(LoadFromEnv, InvalidOptionalValuesFallBackToDefaults) {
  auto values = kRequired;
  // The byte 0xC3 opens a two-byte UTF-8 sequence, and an opening bracket cannot continue it. A
  // required variable with such a value is an error; an optional one counts as absent.
  values["ONDREL_MQ_EXCHANGE"] = "\xc3(";
  values["ONDREL_LOG_LEVEL"] = "\xff";
  SensorEnvironment env(values);
  const Result<SensorConfig> config = load_from_env();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mq_exchange, "ondrel");
  EXPECT_EQ(config->log_level, "info");
}

// The environment without ONDREL_API_TOKEN, and ONDREL_API_TOKEN_FILE naming `path`.
std::map<std::string, std::string> with_token_file(const std::string& path) {
  auto values = kRequired;
  // The token has to go, because a token variable set beside the file variable is refused, even
  // when it is empty.
  values.erase("ONDREL_API_TOKEN");
  values["ONDREL_API_TOKEN_FILE"] = path;
  return values;
}

TEST(LoadFromEnv, ReadsTheTokenFromItsFileWithoutTrailingLineEnds) {
  testing::TempFolder folder;
  const std::pair<std::string, std::string> cases[] = {
      {"token", "token"},     {"token\n", "token"},       {"token\r\n", "token"},
      {"token\n\n", "token"}, {" to ken \n", " to ken "},  // only line ends go
  };
  // Each round overwrites the same file and builds a fresh environment, which is undone at the end
  // of the round.
  for (const auto& [content, token] : cases) {
    SensorEnvironment env(with_token_file(folder.write("token", content)));
    const Result<SensorConfig> config = load_from_env();
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->api_token, token);
    EXPECT_EQ(config->sensor_ref, "sensor");
  }
}

TEST(LoadFromEnv, RefusesATokenFileThatIsEmptyUnreadableOrBesideTheToken) {
  testing::TempFolder folder;
  // Holds one line end and nothing else, so it is empty only once trailing line ends are removed.
  const std::string empty = folder.write("empty", "\n");
  const std::string missing = folder.file("missing");
  // Its bytes must stay out of the report.
  const std::string garbled = folder.write("garbled", "secret\xff\n");
  struct Case {
    std::map<std::string, std::string> values;
    std::string message;
  };
  // The file named here is itself empty, so expecting the message about both variables shows that
  // the conflict is reported ahead of any fault in the file. The token is set to an empty string,
  // which still counts as set.
  auto both = with_token_file(empty);
  both["ONDREL_API_TOKEN"] = "";
  const Case cases[] = {
      {both, "ONDREL_API_TOKEN and ONDREL_API_TOKEN_FILE are both set; set only one of them"},
      {with_token_file(empty), "ONDREL_API_TOKEN_FILE names an empty file: " + empty},
      {with_token_file(missing), "ONDREL_API_TOKEN_FILE names a file that cannot be read: " +
                                     missing + ": No such file or directory"},
      {with_token_file(folder.path()), "ONDREL_API_TOKEN_FILE names a file that cannot be read: " +
                                           folder.path() + ": Is a directory"},
      {with_token_file(garbled),
       "ONDREL_API_TOKEN_FILE names a file that is not valid UTF-8: " + garbled},
  };
  for (const Case& c : cases) {
    SensorEnvironment env(c.values);
    const Result<SensorConfig> config = load_from_env();
    ASSERT_FALSE(config) << c.message;
    // Compares the whole report, so an added cause, or the garbled file's bytes, would fail the
    // test.
    EXPECT_EQ(config.error().report(), "Error: " + c.message + "\n");
  }
}

// An empty file variable is unset, as for the other files: the token's own variable is then
// required.
TEST(LoadFromEnv, AnEmptyTokenFileVariableLeavesTheTokenVariableInCharge) {
  auto values = kRequired;
  values["ONDREL_API_TOKEN_FILE"] = "";
  {
    // The token is still set here, so an empty file variable must not trigger the refusal of both
    // being set.
    SensorEnvironment env(values);
    const Result<SensorConfig> config = load_from_env();
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->api_token, "token");
  }
  values.erase("ONDREL_API_TOKEN");
  SensorEnvironment env(values);
  const Result<SensorConfig> config = load_from_env();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "ONDREL_API_TOKEN environment variable is required");
}

// The standard input's record names its file under its own key, and errors name that key.
TEST(WithTokenFromFile, NamesTheSettingAsTheOperatorWroteIt) {
  testing::TempFolder folder;
  SensorConfig config{"http://api",
                      "",
                      "sensor",
                      "amqp://mq",
                      "ondrel",
                      "info",
                      folder.write("token", "from-file\n")};
  const Result<SensorConfig> read = with_token_from_file(config, "api_token_file");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->api_token, "from-file");
  // Rewrites the same file with no bytes at all. The second argument of with_token_from_file
  // supplies the name at the start of the message.
  config.api_token_file = folder.write("token", "");
  const Result<SensorConfig> empty = with_token_from_file(config, "api_token_file");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "api_token_file names an empty file: " + folder.file("token"));
}

TEST(Validate, ChecksInTheDocumentedOrder) {
  const SensorConfig good{"http://api", "token", "sensor", "amqp://mq", "ondrel", "info", ""};
  struct Case {
    SensorConfig config;
    std::optional<std::string> message;
  };
  // Applies one change to a fresh copy of the good configuration, so a refusal can come only from
  // that change.
  auto with = [&](auto change) {
    SensorConfig config = good;
    change(config);
    return config;
  };
  const Case cases[] = {
      {good, std::nullopt},
      {with([](auto& c) { c.api_url = "http://"; }), std::nullopt},
      {with([](auto& c) { c.api_url = "https://"; }), std::nullopt},
      {with([](auto& c) { c.mq_url = "amqps://"; }), std::nullopt},
      {with([](auto& c) { c.log_level = ""; }), std::nullopt},
      {with([](auto& c) { c.api_url = c.api_token = ""; }), "api_url cannot be empty"},
      {with([](auto& c) { c.api_token = ""; }), "api_token cannot be empty"},
      {with([](auto& c) { c.sensor_ref = ""; }), "sensor_ref cannot be empty"},
      {with([](auto& c) { c.mq_url = ""; }), "mq_url cannot be empty"},
      {with([](auto& c) {
         // The exchange is empty and the URL has a wrong scheme; the empty setting is reported, so
         // the checks for emptiness run before those for schemes.
         c.mq_exchange = "";
         c.api_url = "ftp://";
       }),
       "mq_exchange cannot be empty"},
      {with([](auto& c) { c.api_url = "HTTP://api"; }),
       "api_url must start with http:// or https://"},
      {with([](auto& c) { c.api_url = " https://api"; }),
       "api_url must start with http:// or https://"},
      {with([](auto& c) {
         c.api_url = "ftp://x";
         c.mq_url = "x";
       }),
       "api_url must start with http:// or https://"},
      {with([](auto& c) { c.mq_url = "amqp:/mq"; }), "mq_url must start with amqp:// or amqps://"},
  };
  for (const Case& c : cases) {
    const Result<void> result = validate(c.config);
    if (!c.message) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result) << *c.message;
    EXPECT_EQ(result.error().message(), *c.message);
    EXPECT_EQ(result.error().cause(), nullptr);
  }
}

// A list of a cluster's nodes is checked address by address; the report names the variable
// and the place, and never the text, which may carry a password.
TEST(Validate, ChecksEveryAddressOfAListOfBrokers) {
  SensorConfig config{"http://api", "token", "sensor", "", "ondrel", "info", ""};
  // Mixes both schemes and separates addresses with and without a space after the comma, so the
  // space must not count as part of the next address.
  config.mq_url = "amqp://u:p@a:5672/%2f, amqps://u:p@b:5671/%2f,amqp://c";
  EXPECT_TRUE(validate(config));
  config.mq_url = "amqp://u:p@a, https://u:secret@b";
  const Result<void> refused = validate(config);
  ASSERT_FALSE(refused);
  // chain() joins the message and its cause with a colon. Addresses count from 1, so the https one
  // is address 2 of 2.
  EXPECT_EQ(refused.error().chain(),
            "mq_url lists a broker address that is not an AMQP URL: address 2 "
            "of 2 must start with amqp:// or amqps://");
}

// Set in the environment, a refused setting is named by its variable, not by a JSON member
// the operator never wrote.
TEST(Validate, NamesTheVariableOfASettingFromTheEnvironment) {
  SensorConfig config{"api.example", "token", "sensor", "amqp://mq", "ondrel", "info", ""};
  const std::pair<ConfigSource, std::string> cases[] = {
      {ConfigSource::environment, "ONDREL_API_URL must start with http:// or https://"},
      {ConfigSource::json, "api_url must start with http:// or https://"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_EQ(validate(config, source).error().message(), message);
  }
  // The API URL is repaired first, because its scheme is checked before the broker's and would
  // otherwise be the fault reported.
  config.api_url = "http://api";
  config.mq_url = "amqp://u:p@a, https://u:secret@b";
  EXPECT_EQ(validate(config, ConfigSource::environment).error().message(),
            "ONDREL_MQ_URL lists a broker address that is not an AMQP URL");
  config.mq_exchange = "";
  config.mq_url = "amqp://mq";
  EXPECT_EQ(validate(config, ConfigSource::environment).error().message(),
            "ONDREL_MQ_EXCHANGE cannot be empty");
}

}  // namespace
}  // namespace ondrel
