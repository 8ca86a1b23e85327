#pragma once

#include <chrono>
#include <string>

#include "platform/error.hpp"

namespace ondrel {

// How the service runs, as opposed to what it connects to: tuning and trust, read from the
// environment whichever way the configuration itself arrives, since none of it is secret.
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

  bool operator==(const ServiceSettings&) const = default;
};

// Fails on the first setting that is malformed or names a file that cannot be read, naming
// the variable.
Result<ServiceSettings> load_settings_from_env();

}  // namespace ondrel
