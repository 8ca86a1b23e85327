/*
 * Checks the text shown for an HTTP status code: the number followed by its phrase, or by a marker
 * when it has none. One test pins exact wording, the other which codes have a phrase at all.
 */
#include "platform/http/status.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(StatusText, ShowsTheRegistryPhraseOrTheUnknownMarker) {
  // The last three have no phrase; zero and a negative number must still give a text, not fail.
  const std::pair<long, std::string> cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {201, "201 Created"},
      {203, "203 Non Authoritative Information"},
      {207, "207 Multi-Status"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {403, "403 Forbidden"},
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {-1, "-1 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(status_text(code), text);
  }
}

TEST(StatusText, HasAPhraseForExactlyTheListedCodes) {
  auto listed = [](long code) {
    // Both ends count: in(400, 418) takes 418 but leaves out 419 and 420.
    const auto in = [code](long low, long high) { return code >= low && code <= high; };
    return in(100, 103) || in(200, 208) || code == 226 || in(300, 305) || code == 307 ||
           code == 308 || in(400, 418) || in(421, 426) || code == 428 || code == 429 ||
           code == 431 || code == 451 || in(500, 508) || code == 510 || code == 511;
  };
  // Going through every number from 0 to 999 catches an extra phrase as well as a lost one.
  for (long code = 0; code < 1000; ++code) {
    EXPECT_EQ(reason_phrase(code).has_value(), listed(code)) << code;
  }
}

}  // namespace
}  // namespace ondrel
