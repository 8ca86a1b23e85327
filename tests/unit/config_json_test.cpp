/*
 * Feeds JSON texts to config_from_json and compares what comes back as one string. The
 * parameterised suite pairs each text with either the resulting fields or the exact error, its
 * line and column included, so a change in wording or in how positions are counted fails here.
 * outcome flattens a result to that string for both the suite and the separate token file test.
 * Objects are matched by key, arrays by position, and nothing here checks whether a URL or a log
 * level makes sense.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/config.hpp"

namespace ondrel {
namespace {

struct Case {
  std::string text;
  std::string expected;  // the six fields joined by "|", or the error text
};

// Leaves api_token_file out, so a test that cares about that field has to check it separately. An
// empty field shows as two adjacent bars.
std::string outcome(const Result<SensorConfig>& config) {
  if (!config) {
    return config.error().message();
  }
  return config->api_url + "|" + config->api_token + "|" + config->sensor_ref + "|" +
         config->mq_url + "|" + config->mq_exchange + "|" + config->log_level;
}

class ConfigFromJson : public testing::TestWithParam<Case> {};

TEST_P(ConfigFromJson, MapsTheDocumentOrDescribesTheFault) {
  EXPECT_EQ(outcome(config_from_json(GetParam().text)), GetParam().expected);
}

// Columns count from 1 and point at the character where the fault became certain. The
// three-element array is 15 characters long and is refused at its closing bracket, column 15; 8080
// fills columns 13 to 16 and is reported at 16; a repeated key is reported at its closing quote,
// before its value is read. Only mq_exchange and log_level have defaults, which an absent value
// gets but an empty string or null does not.
INSTANTIATE_TEST_SUITE_P(
    ConfigJson, ConfigFromJson,
    testing::Values(
        Case{
            R"({"api_url": "http://a", "api_token": "t", "sensor_ref": "s", "mq_url": "amqp://m"})",
            "http://a|t|s|amqp://m|ondrel|info"},
        Case{R"( {"log_level": "debug", "mq_url": "m", "other": null, "sensor_ref": "s",
                  "mq_exchange": "x", "api_token": "t", "api_url": "u"} )",
             "u|t|s|m|x|debug"},
        Case{R"({"api_url": " http://a\u0041 ", "api_token": "", "sensor_ref": "é",
                 "mq_url": "$HOME", "log_level": ""})",
             " http://aA ||é|$HOME|ondrel|"},
        Case{R"(["u", "t", "s", "m"])", "u|t|s|m|ondrel|info"},
        Case{R"(["u", "t", "s", "m", "x"])", "u|t|s|m|x|info"},
        Case{R"(["u", "t", "s", "m", "x", "l"])", "u|t|s|m|x|l"},
        Case{R"(["u", "t", "s"])",
             "invalid length 3, expected struct SensorConfig with 6 elements at line 1 column 15"},
        Case{R"(["u", "t", "s", "m", "x", "l", "z"])",
             "invalid length 7, expected fewer elements in array at line 1 column 35"},
        Case{"{}", "missing field `api_url` at line 1 column 2"},
        Case{"{\"api_url\": \"u\", \"api_token\": \"t\",\n \"sensor_ref\": \"s\"\n}",
             "missing field `mq_url` at line 3 column 1"},
        Case{R"({"mq_exchange": null})",
             "invalid type: null, expected a string at line 1 column 20"},
        Case{R"(["u", "t", "s", "m", null])",
             "invalid type: null, expected a string at line 1 column 25"},
        Case{R"({"api_url": 8080})",
             "invalid type: integer `8080`, expected a string at line 1 "
             "column 16"},
        Case{R"({"api_token": "a", "api_token": "b"})",
             "duplicate field `api_token` at line 1 column 30"},
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{R"({"api_url": "u", "api_token": "t", "sensor_ref": "s", "mq_url": "m"} {})",
             "trailing characters at line 1 column 70"},
        Case{R"("u")",
             "invalid type: string \"u\", expected struct SensorConfig at line 1 column 3"},
        Case{R"({"api_url": "u)", "EOF while parsing a string at line 1 column 14"}));

// The object form may name the token's file in place of the token; the array form has no place
// for it.
TEST(ConfigFromJson, TakesTheTokenFileInPlaceOfTheToken) {
  // Parsing only records the path: the token stays empty, which the adjacent bars in the expected
  // outcome show.
  const Result<SensorConfig> config = config_from_json(
      R"({"api_url": "u", "api_token_file": "/run/t", "sensor_ref": "s", "mq_url": "m"})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->api_token_file, "/run/t");
  EXPECT_EQ(outcome(config), "u||s|m|ondrel|info");
  // Giving both settings is reported without a position, unlike the type and missing field errors.
  // The last text lacks both api_token and sensor_ref, yet only sensor_ref is missed, because the
  // file stands in for the token.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"api_url": "u", "api_token": "t", "api_token_file": "/run/t", "sensor_ref": "s",
           "mq_url": "m"})",
       "api_token and api_token_file are both given; give only one of them"},
      {R"({"api_url": "u", "api_token_file": "", "sensor_ref": "s", "mq_url": "m"})",
       "api_token_file cannot be empty"},
      {R"({"api_url": "u", "api_token_file": 1, "sensor_ref": "s", "mq_url": "m"})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"api_url": "u", "api_token_file": "/run/t", "mq_url": "m"})",
       "missing field `sensor_ref` at line 1 column 59"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(outcome(config_from_json(text)), message) << text;
  }
}

}  // namespace
}  // namespace ondrel
