#pragma once

#include <map>
#include <string>

#include "cases.hpp"
#include "figures.hpp"

// Prints the figures of the cases that ran as tables, each beside its goal.
namespace timerbench {

// Keys of the results, one per run: "start", "precision", "delivery_<timers>x<period>s" and
// "peer_<jobs>". A case that failed has its error text under "<key>_error" instead.
struct Results {
  std::map<std::string, Figures> figures;
  std::map<std::string, std::string> errors;
  std::map<std::string, std::string> logs;  // the case's log file
};

std::string delivery_key(const Workload& workload);
std::string peer_key(std::int64_t jobs);

void print_report(const Settings& settings, const Results& results);

}  // namespace timerbench
