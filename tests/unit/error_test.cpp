/*
 * Pins the text made from nested errors: a report over several lines, and a chain on one line.
 * Wrapping puts a new message outside and keeps the earlier error as its cause.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(ErrorReport, ShowsTheChainInTheDocumentedForm) {
  struct Case {
    Error error;
    std::string report;
  };
  // A single cause stands unnumbered; from two on they count from 0. Further lines of a message
  // align with its text, so b2 gets seven spaces, the width of "    0: ".
  const Case cases[] = {
      {Error("outer"), "Error: outer\n"},
      {Error("Failed to connect to Ondrel API", Error("Failed to send health check request")),
       "Error: Failed to connect to Ondrel API\n\nCaused by:\n"
       "    Failed to send health check request\n"},
      {Error("a", Error("b", Error("c"))), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {Error("a", Error("first line\nsecond line")),
       "Error: a\n\nCaused by:\n    first line\n    second line\n"},
      {Error("a", Error("b\nb2", Error("c"))),
       "Error: a\n\nCaused by:\n    0: b\n       b2\n    1: c\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorReport, NumbersStayRightAlignedPastTen) {
  Error error("leaf");
  // Counting down leaves level 0 outermost, as the heading, so level 10 is cause 9 and the leaf
  // cause 10.
  for (int i = 10; i >= 0; --i) {
    error = error.context("level " + std::to_string(i));
  }
  const std::string report = error.report();
  // The leading newline pins the padding: both numbers end in column five.
  EXPECT_NE(report.find("\n    9: level 10\n   10: leaf\n"), std::string::npos) << report;
}

TEST(ErrorContext, WrapsWithoutTouchingSuccess) {
  Result<int> ok = 5;
  EXPECT_EQ(with_context(std::move(ok), "outer").value(), 5);
  Result<int> failed = fail("inner");
  const Result<int> wrapped = with_context(std::move(failed), "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "outer");
  // Stops here on a null cause, which the next line would dereference.
  ASSERT_NE(wrapped.error().cause(), nullptr);
  EXPECT_EQ(wrapped.error().cause()->message(), "inner");
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

TEST(ErrorChain, JoinsEveryMessageOnOneLineOutermostFirst) {
  EXPECT_EQ(Error("alone").chain(), "alone");
  const Error error("Failed to connect to RabbitMQ",
                    Error("Could not reach 127.0.0.1:5672", Error("Connection refused")));
  EXPECT_EQ(error.chain(),
            "Failed to connect to RabbitMQ: Could not reach 127.0.0.1:5672: Connection refused");
}

}  // namespace
}  // namespace ondrel
