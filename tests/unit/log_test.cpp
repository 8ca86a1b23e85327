#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace ondrel::log {
namespace {

TEST(LogLevel, ResolvesNumbersNamesAndFallsBackToInfo) {
  const std::pair<const char*, Level> cases[] = {
      {"1", Level::Error},      {"2", Level::Warn},
      {"3", Level::Info},       {"4", Level::Debug},
      {"5", Level::Trace},      {"+4", Level::Debug},
      {"Debug", Level::Debug},  {"DEBUG", Level::Debug},
      {"warn", Level::Warn},    {"tRaCe", Level::Trace},
      {"ERROR", Level::Error},  {"0", Level::Info},
      {"6", Level::Info},       {"", Level::Info},
      {"warning", Level::Info}, {"off", Level::Info},
      {"verbose", Level::Info}, {"-1", Level::Info},
      {"++4", Level::Info},     {"4 ", Level::Info},
      {"+", Level::Info},       {"99999999999999999999", Level::Info},
  };
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(resolve_level(text), level) << "'" << text << "'";
  }
}

TEST(LogLine, HasTheKeysInOrderAndEscapesTheMessage) {
  const std::string line =
      format_line(Level::Warn, "quote \" slash \\ newline \n tab \t bell \x07");
  const std::regex shape(
      R"re(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"WARN",)re"
      R"re("fields":\{"message":"quote \\" slash \\\\ newline \\n tab \\t bell \\u0007"\},)re"
      R"re("threadId":"ThreadId\(\d+\)"\}\n)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LogLine, ReplacesInvalidUtf8SoTheLineStaysJson) {
  const std::string line = format_line(Level::Info, "bad \xff byte, ok \xc3\xa9");
  EXPECT_NE(line.find("bad \xEF\xBF\xBD byte, ok \xc3\xa9"), std::string::npos) << line;
}

TEST(LogLine, ThreadsGetTheirOwnSmallNumbers) {
  const unsigned long mine = thread_number();
  unsigned long other = mine;
  std::thread([&] { other = thread_number(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(thread_number(), mine);
}

TEST(LogFilter, DropsMessagesBelowTheLevel) {
  Capture capture(Level::Info);
  info("kept {}", 1);
  debug("dropped");
  trace("dropped");
  error("kept {}", 2);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"kept 1", "kept 2"}));
}

TEST(LogConcurrency, LinesFromManyThreadsStayWhole) {
  Capture capture(Level::Trace);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        info("thread {} line {}", t, i);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(capture.entries().size(), 1600u);
}

}  // namespace
}  // namespace ondrel::log
