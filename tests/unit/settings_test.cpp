/*
 * Checks how load_settings_from_env turns environment variables into ServiceSettings or an error.
 * A test builds an Environment, which puts the process into a known state, then loads with kKnown
 * and compares either the settings or the whole error text. The accepted values and defaults come
 * first, the table of refused values last. The environment is shared by the whole process, so an
 * Environment must be alive during the load and two must not overlap.
 */
#include "service/settings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace ondrel {
namespace {

// The variables Environment clears. One that a test sets but that is absent here would outlive its
// test and leak into the next, so a new variable must be added here as well.
const char* const kVariables[] = {
    "ONDREL_MQ_HEARTBEAT",    "ONDREL_RESYNC_SECONDS", "ONDREL_MQ_CA_FILE",
    "ONDREL_MQ_CERT_FILE",    "ONDREL_MQ_KEY_FILE",    "ONDREL_API_CA_FILE",
    "ONDREL_METRICS_ADDR",    "ONDREL_TRIGGER_TYPES",  "ONDREL_GROUP",
    "ONDREL_SHARD",           "ONDREL_STATE_DIR",      "STATE_DIRECTORY",
    "ONDREL_CATCHUP_SECONDS", "ONDREL_INTERVAL_GRID"};

// The order matters: the first entry is the default passed in kKnown, and kKnownTypes below
// repeats the three names in this order.
constexpr std::array<std::string_view, 3> kTriggerTypes = {"core.intervaltimer", "core.crontimer",
                                                           "core.datetimetimer"};
// Handed to every load in this file; the expected default of core.intervaltimer comes from
// by_default, not from the loader itself.
const KnownTriggerTypes kKnown{.all = kTriggerTypes, .by_default = kTriggerTypes[0]};

// Sets exactly the given variables for one test and clears them after.
class Environment {
 public:
  // Clears before setting, so that values exported by the shell or service that started the tests
  // cannot change a result. An empty map therefore means that none of the listed variables is set.
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      ::unsetenv(name);
    }
    // An empty value is set as an empty string, which is not the same as unset; several cases
    // below depend on that difference.
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Unsets the variables and does not bring back what they held before the constructor ran.
  ~Environment() {
    for (const char* name : kVariables) {
      ::unsetenv(name);
    }
  }
};

// Comparing the whole struct catches a field that differs from its default even if no line here
// names it.
TEST(LoadSettings, DefaultsWhenNothingIsSet) {
  // The object needs a name: a temporary would be destroyed at the end of this statement, and its
  // lifetime has to span the load.
  Environment env({});
  const Result<ServiceSettings> settings = load_settings_from_env(kKnown);
  // Fatal, since the lines below dereference the result; the loader's own message then explains
  // the failure.
  ASSERT_TRUE(settings) << settings.error().message();
  // Only the trigger types are filled in by hand, because they depend on kKnown and not on the
  // struct's defaults.
  ServiceSettings expected;
  expected.trigger_types = {"core.intervaltimer"};
  EXPECT_EQ(*settings, expected);
  // These values are pinned as literals because the comparison above takes its expectations from
  // the struct, and would still pass if a default there changed.
  EXPECT_EQ(settings->mq_heartbeat, std::chrono::seconds(30));
  EXPECT_EQ(settings->resync_interval, std::chrono::seconds(0));
  EXPECT_EQ(settings->metrics_address, "");
}

TEST(LoadSettings, TakesMetricsAddressesOfEitherFamily) {
  // Ports 0 and 65535 are the two ends of the range, and the IPv6 address needs its brackets to
  // separate it from the port.
  for (const std::string address : {"127.0.0.1:9464", "0.0.0.0:0", "[::1]:65535"}) {
    Environment env({{"ONDREL_METRICS_ADDR", address}});
    const Result<ServiceSettings> settings = load_settings_from_env(kKnown);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->metrics_address, address);
  }
}

// Certificate and key are set as a pair, since one alone is refused. The metrics address, state
// folder and interval grid have tests of their own.
TEST(LoadSettings, ReadsEveryValue) {
  // Any readable file serves as a stand-in for a PEM file here; the connections check content.
  Environment env(
      {{"ONDREL_MQ_HEARTBEAT", "5"},
       {"ONDREL_RESYNC_SECONDS", "300"},
       {"ONDREL_MQ_CA_FILE", "/etc/hostname"},
       {"ONDREL_MQ_CERT_FILE", "/etc/hostname"},
       {"ONDREL_MQ_KEY_FILE", "/etc/hostname"},
       {"ONDREL_API_CA_FILE", "/etc/hostname"},
       {"ONDREL_TRIGGER_TYPES", " core.crontimer,core.intervaltimer ,\tcore.datetimetimer"},
       {"ONDREL_GROUP", "eu-west_1.timers"},
       {"ONDREL_SHARD", "3/20"},
       {"ONDREL_CATCHUP_SECONDS", "86400"}});
  const Result<ServiceSettings> settings = load_settings_from_env(kKnown);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->mq_heartbeat, std::chrono::seconds(5));
  EXPECT_EQ(settings->resync_interval, std::chrono::seconds(300));
  EXPECT_EQ(settings->mq_ca_file, "/etc/hostname");
  EXPECT_EQ(settings->api_ca_file, "/etc/hostname");
  // Spaces and tabs around a name are dropped, and the order is the one given in the variable, not
  // that of kTriggerTypes.
  EXPECT_EQ(
      settings->trigger_types,
      (std::vector<std::string>{"core.crontimer", "core.intervaltimer", "core.datetimetimer"}));
  EXPECT_EQ(settings->group, "eu-west_1.timers");
  EXPECT_EQ(settings->shard, (Shard{.index = 3, .count = 20}));
  // 86400 seconds, the largest window accepted, is exactly 24 hours.
  EXPECT_EQ(settings->catch_up_window, std::chrono::hours(24));
}

// The last shard of a count is one of its shards, however many there are.
TEST(LoadSettings, TakesTheFirstAndTheLastShard) {
  for (const Shard expected :
       {Shard{.index = 1, .count = 1}, Shard{.index = 4, .count = 4},
        Shard{.index = 1, .count = 4096}, Shard{.index = 4096, .count = 4096}}) {
    // The label is the variable's text, so this also holds label() and the loader to one k/n form,
    // such as "4096/4096".
    Environment env({{"ONDREL_SHARD", expected.label()}});
    const Result<ServiceSettings> settings = load_settings_from_env(kKnown);
    ASSERT_TRUE(settings) << expected.label() << ": " << settings.error().message();
    EXPECT_EQ(settings->shard, expected);
  }
}

// systemd may set several state folders; the service's own variable overrides it.
TEST(LoadSettings, TakesTheStateFolderFromEitherVariable) {
  // Of a colon-separated list the first folder is taken. An empty ONDREL_STATE_DIR counts as unset
  // and falls back to STATE_DIRECTORY.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{}, ""},
      {{{"STATE_DIRECTORY", "/var/lib/sensor"}}, "/var/lib/sensor"},
      {{{"STATE_DIRECTORY", "/var/lib/one:/var/lib/two"}}, "/var/lib/one"},
      {{{"ONDREL_STATE_DIR", "/srv/own"}, {"STATE_DIRECTORY", "/var/lib/one"}}, "/srv/own"},
      {{{"ONDREL_STATE_DIR", ""}, {"STATE_DIRECTORY", "/var/lib/one"}}, "/var/lib/one"},
  };
  for (const auto& [values, folder] : cases) {
    Environment env(values);
    const Result<ServiceSettings> settings = load_settings_from_env(kKnown);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->state_dir, folder);
  }
}

// Unset, the grid is the one a group's instances must share only in a group; either is taken
// anywhere when named.
TEST(LoadSettings, TheIntervalGridIsEpochInAGroupAndStartAloneUnlessNamed) {
  struct Case {
    std::map<std::string, std::string> values;
    IntervalGrid expected;
  };
  // An empty grid variable acts like an unset one, so the group still decides: with group g it
  // gives Epoch, without a group Start. The last case also shows that an empty group name is
  // accepted.
  const Case cases[] = {
      {{}, IntervalGrid::Start},
      {{{"ONDREL_INTERVAL_GRID", ""}}, IntervalGrid::Start},
      {{{"ONDREL_GROUP", "g"}}, IntervalGrid::Epoch},
      {{{"ONDREL_GROUP", "g"}, {"ONDREL_INTERVAL_GRID", ""}}, IntervalGrid::Epoch},
      {{{"ONDREL_INTERVAL_GRID", "epoch"}}, IntervalGrid::Epoch},
      {{{"ONDREL_GROUP", "g"}, {"ONDREL_INTERVAL_GRID", "start"}}, IntervalGrid::Start},
      {{{"ONDREL_GROUP", ""}, {"ONDREL_INTERVAL_GRID", "start"}}, IntervalGrid::Start},
  };
  for (const Case& c : cases) {
    Environment env(c.values);
    const Result<ServiceSettings> settings = load_settings_from_env(kKnown);
    ASSERT_TRUE(settings) << settings.error().message();
    // The cases share this line, so the variables are printed to tell which one failed.
    EXPECT_EQ(settings->interval_grid, c.expected) << testing::PrintToString(c.values);
  }
}

// One row of the table below: the variables to set and the complete error they must produce.
struct Refusal {
  std::map<std::string, std::string> values;
  std::string message;
};

// The refused name goes between these two parts, in double quotes.
const std::string kUnknownType = "ONDREL_TRIGGER_TYPES names an unknown trigger type ";
const std::string kKnownTypes =
    "; known are core.intervaltimer, core.crontimer and core.datetimetimer";

const std::string kBadGroup =
    "ONDREL_GROUP must be 1 to 64 letters, digits and the characters '_', '.' and '-', not ";
// Followed by the specific reason, unlike the other prefixes, which are followed by the quoted
// value.
const std::string kBadShard = "ONDREL_SHARD must be k/n, shard k of n: ";
const std::string kBadCatchUp =
    "ONDREL_CATCHUP_SECONDS must be a whole number of seconds from 0 to 86400, not ";

// Adds no setup; it exists so that each row runs and is reported as a separate test.
class LoadSettingsRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(LoadSettingsRefuses, NamesTheVariable) {
  Environment env(GetParam().values);
  const Result<ServiceSettings> settings = load_settings_from_env(kKnown);
  // Stops at a value wrongly accepted, before error() is asked of a successful result.
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), GetParam().message);
}

// Numeric rows sit just outside a limit where they can: 0 and 65536 for a heartbeat of 1 to 65535,
// 65 letters for a group of at most 64. An empty resync or trigger type value is refused, not
// taken as unset. "core.crontimer," splits into two names, the second empty, hence the "" in its
// message. Duplicates are found after trimming, so the space before the second core.crontimer does
// not hide it. "1/0" is reported for its count rather than its index, while a sign or a space
// makes the form itself wrong.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSettingsRefuses,
    testing::Values(
        Refusal{{{"ONDREL_MQ_HEARTBEAT", "0"}},
                "ONDREL_MQ_HEARTBEAT must be a whole number of seconds from 1 to 65535, not \"0\""},
        Refusal{{{"ONDREL_MQ_HEARTBEAT", "65536"}},
                "ONDREL_MQ_HEARTBEAT must be a whole number of seconds from 1 to 65535, not "
                "\"65536\""},
        Refusal{{{"ONDREL_MQ_HEARTBEAT", "5s"}},
                "ONDREL_MQ_HEARTBEAT must be a whole number of seconds from 1 to 65535, not "
                "\"5s\""},
        Refusal{{{"ONDREL_RESYNC_SECONDS", "-1"}},
                "ONDREL_RESYNC_SECONDS must be a whole number of seconds from 0 to 31536000, not "
                "\"-1\""},
        Refusal{{{"ONDREL_RESYNC_SECONDS", ""}},
                "ONDREL_RESYNC_SECONDS must be a whole number of seconds from 0 to 31536000, not "
                "\"\""},
        Refusal{{{"ONDREL_MQ_CA_FILE", "/nonexistent/ca.pem"}},
                "ONDREL_MQ_CA_FILE names a file that cannot be read: /nonexistent/ca.pem: No such "
                "file or directory"},
        Refusal{{{"ONDREL_MQ_CERT_FILE", "/etc/hostname"}},
                "ONDREL_MQ_CERT_FILE and ONDREL_MQ_KEY_FILE must be set together"},
        // A name, a missing or oversized port, an unbracketed IPv6 address.
        Refusal{{{"ONDREL_METRICS_ADDR", "localhost:9464"}},
                "ONDREL_METRICS_ADDR must be an IP address and a port, such as 127.0.0.1:9464 or "
                "[::1]:9464, not \"localhost:9464\""},
        Refusal{{{"ONDREL_METRICS_ADDR", "127.0.0.1"}},
                "ONDREL_METRICS_ADDR must be an IP address and a port, such as 127.0.0.1:9464 or "
                "[::1]:9464, not \"127.0.0.1\""},
        Refusal{{{"ONDREL_METRICS_ADDR", "127.0.0.1:65536"}},
                "ONDREL_METRICS_ADDR must be an IP address and a port, such as 127.0.0.1:9464 or "
                "[::1]:9464, not \"127.0.0.1:65536\""},
        Refusal{{{"ONDREL_METRICS_ADDR", "::1:9464"}},
                "ONDREL_METRICS_ADDR must be an IP address and a port, such as 127.0.0.1:9464 or "
                "[::1]:9464, not \"::1:9464\""},
        Refusal{{{"ONDREL_TRIGGER_TYPES", "core.intervaltimer,core.cron"}},
                kUnknownType + "\"core.cron\"" + kKnownTypes},
        // Names are compared exactly; "core.timer" passes the lifecycle filter but is no
        // kind of timer to list.
        Refusal{{{"ONDREL_TRIGGER_TYPES", "Core.IntervalTimer"}},
                kUnknownType + "\"Core.IntervalTimer\"" + kKnownTypes},
        Refusal{{{"ONDREL_TRIGGER_TYPES", "core.timer"}},
                kUnknownType + "\"core.timer\"" + kKnownTypes},
        Refusal{{{"ONDREL_TRIGGER_TYPES", ""}}, kUnknownType + "\"\"" + kKnownTypes},
        Refusal{{{"ONDREL_TRIGGER_TYPES", "core.crontimer,"}}, kUnknownType + "\"\"" + kKnownTypes},
        Refusal{{{"ONDREL_TRIGGER_TYPES", "core.crontimer, core.crontimer"}},
                "ONDREL_TRIGGER_TYPES names core.crontimer twice"},
        Refusal{{{"ONDREL_GROUP", "two words"}}, kBadGroup + "\"two words\""},
        Refusal{{{"ONDREL_GROUP", std::string(65, 'g')}},
                kBadGroup + "\"" + std::string(65, 'g') + "\""},
        Refusal{{{"ONDREL_GROUP", "a/b"}}, kBadGroup + "\"a/b\""},
        Refusal{{{"ONDREL_SHARD", "0/3"}}, kBadShard + "shard 0 is not one of 1 to 3"},
        Refusal{{{"ONDREL_SHARD", "4/3"}}, kBadShard + "shard 4 is not one of 1 to 3"},
        Refusal{{{"ONDREL_SHARD", "1/0"}},
                kBadShard + "the number of shards must be from 1 to 4096, not 0"},
        Refusal{{{"ONDREL_SHARD", "1/5000"}},
                kBadShard + "the number of shards must be from 1 to 4096, not 5000"},
        Refusal{{{"ONDREL_SHARD", "x"}}, kBadShard + "'x' is not of the form k/n"},
        Refusal{{{"ONDREL_SHARD", "1/ 3"}}, kBadShard + "'1/ 3' is not of the form k/n"},
        Refusal{{{"ONDREL_SHARD", "-1/3"}}, kBadShard + "'-1/3' is not of the form k/n"},
        Refusal{{{"ONDREL_CATCHUP_SECONDS", "86401"}}, kBadCatchUp + "\"86401\""},
        Refusal{{{"ONDREL_CATCHUP_SECONDS", "-1"}}, kBadCatchUp + "\"-1\""},
        Refusal{{{"ONDREL_CATCHUP_SECONDS", "30s"}}, kBadCatchUp + "\"30s\""},
        Refusal{{{"ONDREL_INTERVAL_GRID", "Epoch"}},
                "ONDREL_INTERVAL_GRID must be start or epoch, not \"Epoch\""},
        Refusal{{{"ONDREL_GROUP", "g"}, {"ONDREL_INTERVAL_GRID", "wall"}},
                "ONDREL_INTERVAL_GRID must be start or epoch, not \"wall\""}));

}  // namespace
}  // namespace ondrel
