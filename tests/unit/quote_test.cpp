#include "platform/quote.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(DebugQuote, EscapesWhatWouldHideTheTextsBounds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nreturn\rtab\t", R"("line\nreturn\rtab\t")"},
      {std::string_view("nul\0bell\x07", 9), R"("nul\u{0}bell\u{7}")"},
      {"del\x7f c1\xc2\x85", R"("del\u{7f} c1\u{85}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3(", R"("bad\xFF\xC3(")"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(debug_quote(text), quoted);
  }
}

}  // namespace
}  // namespace ondrel
