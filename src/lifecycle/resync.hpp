#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "rules/records.hpp"
#include "rules/shard.hpp"
#include "timers/manager.hpp"
#include "timers/reconcile.hpp"

// Bringing the running timers in line with what the platform lists: at start, against no
// timers, and at every later listing.
namespace ondrel {

// Keeps the rules of `shard` alone.
void keep_shard(std::vector<Rule>& rules, const Shard& shard);

// The rules of one trigger type, as the platform lists them.
struct Listing {
  std::string trigger_type;
  std::vector<Rule> rules;
};

// Brings the running timers in line with the listings of the types the service runs: starts,
// restarts and stops what differs and leaves the rest alone. A rule whose parameters cannot be
// read keeps what it runs, and so do the timers of the `unlisted` types, whose listing failed.
// A rule listed under two types takes the later listing. A rule for which `leave_alone` says
// so, asked before the plan is made and again before each of its steps, is neither started
// nor stopped: something newer than the listings has decided for it. Stops early, without a
// word per rule, once `stopping` says so or the manager shuts down.
asio::awaitable<ReconcileSummary> reconcile_with_listings(
    TimerManager& timers, std::vector<Listing> listings, std::span<const std::string> unlisted,
    const std::function<bool()>& stopping,
    const std::function<bool(std::int64_t)>& leave_alone = {});

}  // namespace ondrel
