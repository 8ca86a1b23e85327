#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "event_record.hpp"
#include "figures.hpp"

// Turns arrived events into the delivery figures: how late after its due second each event
// arrived, and which expected events never came or came twice.
namespace timerbench {

// The due seconds measured: first_second up to, not including, end_second.
struct Window {
  std::int64_t first_second = 0;
  std::int64_t end_second = 0;
  std::int64_t seconds() const { return end_second - first_second; }
  bool holds(std::int64_t second) const { return second >= first_second && second < end_second; }
};

// The due second of the firing that sent an event; none when the event is not one measured.
using DueOf = std::function<std::optional<std::int64_t>(const ArrivedEvent&)>;

struct Delivery {
  std::uint64_t expected = 0;
  std::uint64_t delivered = 0;   // distinct (rule, due second) pairs of the window that came
  std::uint64_t duplicated = 0;  // further arrivals of an execution count already seen
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;

  std::uint64_t lost() const { return expected > delivered ? expected - delivered : 0; }
  double share() const {
    return expected == 0 ? 0 : static_cast<double>(delivered) / static_cast<double>(expected);
  }
};

// `expected` is the number of (rule, due second) pairs in the window that should each send
// exactly one event; lateness is taken from each pair's first arrival.
Delivery analyse_delivery(const std::vector<ArrivedEvent>& events, Window window,
                          const DueOf& due_of, std::uint64_t expected);

// Stores the delivery under "<prefix>_<figure>" names.
void put_delivery(Figures& figures, const char* prefix, const Delivery& delivery);

}  // namespace timerbench
