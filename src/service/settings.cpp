#include "service/settings.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/quote.hpp"

namespace ondrel {
namespace {

// Keeps unset apart from set but empty, which some callers treat differently. The view points into
// the process environment, so callers copy what they keep.
std::optional<std::string_view> variable(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) {
    return std::nullopt;
  }
  return std::string_view(raw);
}

Result<std::chrono::seconds> seconds_variable(const char* name, std::chrono::seconds fallback,
                                              std::int64_t lowest, std::int64_t highest) {
  const std::optional<std::string_view> text = variable(name);
  if (!text) {
    return fallback;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // All the text must be used up: "10s" stops at the "s" and is refused, as are a leading space or
  // plus sign. Empty text is an error here too, not a request for the fallback. A number too large
  // for 64 bits is caught through `error`.
  if (error != std::errc() || end != text->data() + text->size() || value < lowest ||
      value > highest) {
    return fail(fmt::format("{} must be a whole number of seconds from {} to {}, not {}", name,
                            lowest, highest, debug_quote(*text)));
  }
  return std::chrono::seconds(value);
}

// A file that cannot be read is reported at start rather than at the first connection, where
// it would look like a fault of the peer.
Result<std::string> file_variable(const char* name) {
  const std::optional<std::string_view> text = variable(name);
  // An empty variable counts as unset and gives an empty path.
  if (!text || text->empty()) {
    return std::string();
  }
  const std::string path(*text);
  // Tests read permission only; the content is not opened or checked here.
  if (::access(path.c_str(), R_OK) != 0) {
    return fail(fmt::format("{} names a file that cannot be read: {}: {}", name, path,
                            std::strerror(errno)));
  }
  return path;
}

// The listener takes an IP address, not a name to resolve: it must bind what the operator
// wrote, and a name could resolve to more than one address or none at start.
bool is_ip_and_port(std::string_view text) {
  // The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing into an unsigned value rules out a minus sign, and the end check rules out trailing
  // text such as "9464x". Ports 0 to 65535 pass.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return false;
  }
  int family = AF_INET;
  // Brackets select IPv6 and are removed, since inet_pton does not accept them. Without them the
  // host is tried as IPv4, so "::1:9464" is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    family = AF_INET6;
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds. Only the return value is
  // used; 1 means the text was a valid address.
  unsigned char address[16];
  return ::inet_pton(family, std::string(host).c_str(), address) == 1;
}

Result<std::string> address_variable(const char* name) {
  const std::optional<std::string_view> text = variable(name);
  if (!text || text->empty()) {
    return std::string();
  }
  if (!is_ip_and_port(*text)) {
    return fail(
        fmt::format("{} must be an IP address and a port, such as 127.0.0.1:9464 or "
                    "[::1]:9464, not {}",
                    name, debug_quote(*text)));
  }
  return std::string(*text);
}

// Strips spaces and tabs at both ends and leaves those inside. In " ab " the first kept index is 1
// and the last is 2, so the length is 2 - 1 + 1 = 2. Blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "a, b and c".
std::string listed(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets " and ". Two names
    // thus give "a and b", without a comma.
    text += i == 0 ? "" : (i + 1 == names.size() ? " and " : ", ");
    text += names[i];
  }
  return text;
}

Result<std::vector<std::string>> trigger_types_variable(const KnownTriggerTypes& known) {
  constexpr const char* NAME = "ONDREL_TRIGGER_TYPES";
  const std::optional<std::string_view> text = variable(NAME);
  if (!text) {
    // Only an unset variable selects the default. One that is set but empty goes through the loop
    // as a single empty name.
    return std::vector<std::string>{std::string(known.by_default)};
  }
  std::vector<std::string> types;
  std::string_view rest = *text;
  // Each pass takes one entry, and the pass that finds no comma is the last. For "a, b" the first
  // pass takes "a" and leaves " b"; the second takes "b" after trimming. A trailing comma leaves
  // one more, empty entry, which is looked up like any other.
  for (bool more = true; more;) {
    const std::size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    const std::string_view type = trimmed(rest.substr(0, comma));
    rest.remove_prefix(more ? comma + 1 : rest.size());
    if (std::ranges::find(known.all, type) == known.all.end()) {
      return fail(fmt::format("{} names an unknown trigger type {}; known are {}", NAME,
                              debug_quote(type), listed(known.all)));
    }
    // Repeats are refused, not merged, so the result holds each type once, in the order written.
    if (std::ranges::find(types, type) != types.end()) {
      return fail(fmt::format("{} names {} twice", NAME, type));
    }
    types.emplace_back(type);
  }
  return types;
}

// A group's name goes into queue names on the broker, so it keeps to characters that need no
// quoting anywhere an operator may type or see them.
Result<std::string> group_variable() {
  constexpr const char* NAME = "ONDREL_GROUP";
  const std::optional<std::string_view> text = variable(NAME);
  if (!text || text->empty()) {
    return std::string();
  }
  const auto allowed = [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
  };
  if (text->size() > MAX_GROUP_NAME || !std::ranges::all_of(*text, allowed)) {
    return fail(fmt::format(
        "{} must be 1 to {} letters, digits and the characters '_', '.' and '-', not {}", NAME,
        MAX_GROUP_NAME, debug_quote(*text)));
  }
  return std::string(*text);
}

Result<Shard> shard_variable() {
  constexpr const char* NAME = "ONDREL_SHARD";
  const std::optional<std::string_view> text = variable(NAME);
  if (!text || text->empty()) {
    // The default shard is 1 of 1, which runs every rule.
    return Shard{};
  }
  Result<Shard> shard = Shard::parse(*text);
  if (!shard) {
    // Puts the variable's name in front of the parser's own reason, which does not know where the
    // text came from.
    return fail(fmt::format("{} must be k/n, shard k of n: {}", NAME, shard.error().message()));
  }
  return shard;
}

// Nothing is checked here: the folder is only ever written after a refresh, and a folder that
// cannot be written costs a warning then, not the start.
std::string state_dir_variable() {
  if (const std::optional<std::string_view> own = variable("ONDREL_STATE_DIR");
      own && !own->empty()) {
    return std::string(*own);
  }
  const std::optional<std::string_view> systemd = variable("STATE_DIRECTORY");
  if (!systemd) {
    return std::string();
  }
  return std::string(systemd->substr(0, systemd->find(':')));
}

// In a group the instances must agree on the seconds a rule is due, so the grid they share
// is the default there.
Result<IntervalGrid> interval_grid_variable(bool in_group) {
  constexpr const char* NAME = "ONDREL_INTERVAL_GRID";
  const std::optional<std::string_view> text = variable(NAME);
  if (!text || text->empty()) {
    return in_group ? IntervalGrid::Epoch : IntervalGrid::Start;
  }
  if (const std::optional<IntervalGrid> grid = interval_grid_named(*text)) {
    return *grid;
  }
  return fail(fmt::format("{} must be {} or {}, not {}", NAME, name_of(IntervalGrid::Start),
                          name_of(IntervalGrid::Epoch), debug_quote(*text)));
}

}  // namespace

Result<ServiceSettings> load_settings_from_env(const KnownTriggerTypes& trigger_types) {
  ServiceSettings settings;
  // 65535 is the most an AMQP connection can carry.
  Result<std::chrono::seconds> heartbeat =
      seconds_variable("ONDREL_MQ_HEARTBEAT", settings.mq_heartbeat, 1, 65535);
  if (!heartbeat) {
    return std::unexpected(std::move(heartbeat.error()));
  }
  settings.mq_heartbeat = *heartbeat;
  Result<std::chrono::seconds> resync =
      seconds_variable("ONDREL_RESYNC_SECONDS", settings.resync_interval, 0, 31'536'000);
  if (!resync) {
    return std::unexpected(std::move(resync.error()));
  }
  settings.resync_interval = *resync;
  struct File {
    const char* name;
    std::string* field;
  };
  const File files[] = {{"ONDREL_MQ_CA_FILE", &settings.mq_ca_file},
                        {"ONDREL_MQ_CERT_FILE", &settings.mq_cert_file},
                        {"ONDREL_MQ_KEY_FILE", &settings.mq_key_file},
                        {"ONDREL_API_CA_FILE", &settings.api_ca_file}};
  for (const File& file : files) {
    Result<std::string> path = file_variable(file.name);
    if (!path) {
      return std::unexpected(std::move(path.error()));
    }
    *file.field = std::move(*path);
  }
  if (settings.mq_cert_file.empty() != settings.mq_key_file.empty()) {
    return fail("ONDREL_MQ_CERT_FILE and ONDREL_MQ_KEY_FILE must be set together");
  }
  Result<std::string> metrics = address_variable("ONDREL_METRICS_ADDR");
  if (!metrics) {
    return std::unexpected(std::move(metrics.error()));
  }
  settings.metrics_address = std::move(*metrics);
  Result<std::vector<std::string>> types = trigger_types_variable(trigger_types);
  if (!types) {
    return std::unexpected(std::move(types.error()));
  }
  settings.trigger_types = std::move(*types);
  Result<std::string> group = group_variable();
  if (!group) {
    return std::unexpected(std::move(group.error()));
  }
  settings.group = std::move(*group);
  Result<Shard> shard = shard_variable();
  if (!shard) {
    return std::unexpected(std::move(shard.error()));
  }
  settings.shard = *shard;
  settings.state_dir = state_dir_variable();
  // A day at most: a catch-up is meant for a failover or a restart, not
  // to replay what a long outage missed.
  Result<std::chrono::seconds> catch_up =
      seconds_variable("ONDREL_CATCHUP_SECONDS", settings.catch_up_window, 0, 86'400);
  if (!catch_up) {
    return std::unexpected(std::move(catch_up.error()));
  }
  settings.catch_up_window = *catch_up;
  Result<IntervalGrid> grid = interval_grid_variable(!settings.group.empty());
  if (!grid) {
    return std::unexpected(std::move(grid.error()));
  }
  settings.interval_grid = *grid;
  return settings;
}

}  // namespace ondrel
