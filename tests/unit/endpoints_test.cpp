/*
 * Checks the three steps a broker address list goes through: splitting one text into URLs,
 * refusing a list that holds something other than an AMQP URL, and walking round the list from a
 * chosen start. The tests feed literal lists and compare whole results, so no broker is needed.
 * The random start is checked for its range and its spread, since its value cannot be foretold.
 */
#include "platform/amqp/endpoints.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ondrel::amqp {
namespace {

using Urls = std::vector<std::string>;

struct SplitCase {
  const char* what;
  const char* list;
  // Compared as a whole, order and inner spaces included; an empty list text yields one empty
  // address, not none.
  Urls expected;
};

class SplitBrokerUrls : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitBrokerUrls, StartsAnAddressOnlyWhereAUrlFollowsTheComma) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(split_broker_urls(c.list), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SplitBrokerUrls,
    testing::Values(SplitCase{"one URL", "amqp://u:p@a:5672/%2f", {"amqp://u:p@a:5672/%2f"}},
                    SplitCase{"one URL keeps its spaces", " amqp://a ", {" amqp://a "}},
                    SplitCase{"three",
                              "amqp://a,amqps://b:5671,amqp://c/v",
                              {"amqp://a", "amqps://b:5671", "amqp://c/v"}},
                    SplitCase{"spaces around a separator go",
                              "amqp://a , amqp://b,\tamqp://c",
                              {"amqp://a", "amqp://b", "amqp://c"}},
                    SplitCase{"a comma in a password stays",
                              "amqp://u:p,w@a,amqp://u:x,y@b",
                              {"amqp://u:p,w@a", "amqp://u:x,y@b"}},
                    SplitCase{"another scheme is an address, to be refused",
                              "amqp://a,http://b",
                              {"amqp://a", "http://b"}},
                    SplitCase{
                        "hosts without a scheme are not addresses", "amqp://a,b", {"amqp://a,b"}},
                    SplitCase{"a trailing comma stays", "amqp://a,", {"amqp://a,"}},
                    SplitCase{"empty", "", {""}}));

TEST(CheckBrokerUrls, NamesTheFirstAddressThatIsNotAnAmqpUrlByItsPlaceAlone) {
  EXPECT_TRUE(check_broker_urls({"amqp://a", "amqps://b"}));
  // Two of the three are wrong, and only the first is reported. The exact comparison below also
  // proves that the password in it stays out of the message.
  const Result<void> refused = check_broker_urls({"amqp://a", "http://u:secret@b", "ftp://c"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "address 2 of 3 must start with amqp:// or amqps://");
  EXPECT_FALSE(check_broker_urls({"amqp:/a"}));
}

// The order every instance goes round in is the list's; only where it begins differs.
TEST(Endpoints, GoesRoundTheListFromItsStartAndBackToIt) {
  const Urls urls{"amqp://a", "amqp://b", "amqp://c"};
  // Starts 3 and 4 lie past the end and wrap: 4 % 3 = 1, so that round begins at b.
  for (std::size_t start = 0; start < 5; ++start) {
    Endpoints endpoints(urls, start);
    Urls seen;
    // One step more than the list is long, so that seen[3] shows the return to the start.
    for (std::size_t i = 0; i <= urls.size(); ++i) {
      seen.push_back(endpoints.current());
      endpoints.advance();
    }
    EXPECT_EQ(seen[0], urls[start % 3]) << start;
    EXPECT_EQ(seen[1], urls[(start + 1) % 3]) << start;
    EXPECT_EQ(seen[2], urls[(start + 2) % 3]) << start;
    EXPECT_EQ(seen[3], seen[0]) << start;
  }
  Endpoints one({"amqp://only"}, 7);
  one.advance();
  EXPECT_EQ(one.current(), "amqp://only");
  // With no addresses there is nothing to wrap round, and current() gives an empty string.
  EXPECT_EQ(Endpoints({}, 3).current(), "");
}

TEST(RandomStart, FallsInsideTheListAndReachesEveryPlace) {
  EXPECT_EQ(random_start(0), 0u);
  EXPECT_EQ(random_start(1), 0u);
  std::set<std::size_t> drawn;
  // 200 draws over 3 places miss one with a chance of about 3 × (2/3)^200.
  for (int i = 0; i < 200; ++i) {
    const std::size_t start = random_start(3);
    ASSERT_LT(start, 3u);
    drawn.insert(start);
  }
  EXPECT_EQ(drawn.size(), 3u);
}

}  // namespace
}  // namespace ondrel::amqp
