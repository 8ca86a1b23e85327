#include "platform/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Standard output replaced by a pipe for one test, and everything written to it read back
// on a thread of its own, so writers never wait for a reader.
class StdoutPipe {
 public:
  StdoutPipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    // Non-blocking, as a log on a full pipe or terminal may be: long lines then go out in
    // pieces, which the writer must complete without letting another line in between.
    EXPECT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    EXPECT_EQ(::dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(ends[1]);
    read_end_ = ends[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t count = 0;
      while ((count = ::read(read_end_, buffer, sizeof buffer)) > 0) {
        text_.append(buffer, static_cast<std::size_t>(count));
      }
    });
  }
  ~StdoutPipe() {
    if (saved_ >= 0) {
      restore();
    }
  }

  // Puts standard output back and gives everything written meanwhile.
  std::string restore() {
    ::dup2(saved_, STDOUT_FILENO);  // closes the last write end: the reader sees its end
    ::close(saved_);
    saved_ = -1;
    reader_.join();
    ::close(read_end_);
    return std::move(text_);
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::string text_;
};

// Through the real writer: a line cut short, or one that lets another in, fails.
TEST(LogConcurrency, LinesFromManyThreadsStayWhole) {
  install(Level::Info);
  ASSERT_TRUE(enabled(Level::Info));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Longer than PIPE_BUF, so the kernel may take a line in several writes.
  const auto message = [](int thread, int line) {
    return fmt::format("thread {} line {} {}", thread, line,
                       std::string(6000, static_cast<char>('a' + thread)));
  };
  StdoutPipe pipe;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &message] {
      for (int i = 0; i < kLines; ++i) {
        info("{}", message(t, i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::string written = pipe.restore();

  const std::regex head(
      R"re(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"INFO",)re"
      R"re("fields":\{"message":")re");
  const std::regex tail(R"re("\},"threadId":"ThreadId\(\d+\)"\})re");
  std::vector<int> next_line(kThreads, 0);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < written.size()) {
    const std::size_t end = written.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line is cut";
    const std::string_view line(written.data() + start, end - start);
    start = end + 1;
    const std::size_t text_start = line.find(R"("message":")") + 11;
    const std::size_t text_end = line.rfind(R"("},"threadId")");
    ASSERT_TRUE(text_start > 11 && text_end != std::string_view::npos && text_start <= text_end)
        << line.substr(0, 200);
    ASSERT_TRUE(std::regex_match(line.begin(), line.begin() + text_start, head))
        << line.substr(0, 200);
    ASSERT_TRUE(std::regex_match(line.begin() + text_end, line.end(), tail))
        << line.substr(text_end);
    const std::string text(line.substr(text_start, text_end - text_start));
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d ", &thread, &number), 2) << text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
    // Each thread's lines arrive whole and in the order it wrote them.
    ASSERT_TRUE(text == message(thread, number)) << text.substr(0, 200);
    ASSERT_EQ(number, next_line[thread]);
    next_line[thread] = number + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace ondrel::log
