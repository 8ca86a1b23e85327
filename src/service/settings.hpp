#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "rules/shard.hpp"
#include "timers/interval_grid.hpp"

namespace ondrel {

// The trigger types the service can run and the one it runs when ONDREL_TRIGGER_TYPES is not
// set; the timers know them, and main hands them over.
struct KnownTriggerTypes {
  std::span<const std::string_view> all;
  std::string_view by_default;
};

// How the service runs, as opposed to what it connects to: tuning and trust, read from the
// environment whichever way the configuration itself arrives, since none of it is secret.
inline constexpr std::size_t MAX_GROUP_NAME = 64;

struct ServiceSettings {
  // ONDREL_MQ_HEARTBEAT: asked of the broker; a frozen broker is noticed within two.
  std::chrono::seconds mq_heartbeat{30};
  // ONDREL_RESYNC_SECONDS: how often the timers are brought in line with the platform's
  // listing while connected; zero turns the periodic pass off.
  std::chrono::seconds resync_interval{0};
  // ONDREL_MQ_CA_FILE, ONDREL_MQ_CERT_FILE, ONDREL_MQ_KEY_FILE: the broker's trust and an
  // optional client certificate. An empty CA file means the system store.
  std::string mq_ca_file;
  std::string mq_cert_file;
  std::string mq_key_file;
  // ONDREL_API_CA_FILE: the platform API's trust; empty means the system store.
  std::string api_ca_file;
  // ONDREL_METRICS_ADDR: where the metrics and the probes listen, "IP:port" ("[IPv6]:port");
  // empty (unset) means nowhere.
  std::string metrics_address;
  // ONDREL_TRIGGER_TYPES: the trigger types whose rules the service lists and runs, in the
  // order given; a comma-separated list, white space around each name ignored.
  std::vector<std::string> trigger_types;
  // ONDREL_GROUP: instances with the same group elect one of them, per shard, to create the
  // events; empty (unset): no group, this instance always creates them.
  std::string group;
  // ONDREL_SHARD: "k/n", the share of the rules this instance runs; 1/1 when unset.
  Shard shard;
  // ONDREL_STATE_DIR, else the first of the colon-separated folders in STATE_DIRECTORY (what
  // systemd's StateDirectory= sets): where the refreshed API token is kept across restarts.
  // Empty (neither set): the token lives in memory only.
  std::string state_dir;
  // ONDREL_CATCHUP_SECONDS: how far back a lone start or a won lease catches up on the last
  // due time of each cron and one-shot timer; zero (unset) catches up on nothing.
  std::chrono::seconds catch_up_window{0};
  // ONDREL_INTERVAL_GRID: "start" or "epoch"; unset (or empty), epoch in a group and start
  // alone.
  IntervalGrid interval_grid = IntervalGrid::Start;

  bool operator==(const ServiceSettings&) const = default;
};

// Fails on the first setting that is malformed, names a file that cannot be read or a trigger
// type not among `trigger_types`, naming the variable.
Result<ServiceSettings> load_settings_from_env(const KnownTriggerTypes& trigger_types);

}  // namespace ondrel
