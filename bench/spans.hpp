#pragma once

// Durations of single calls, reported as google-benchmark counters: the longest, the 99th and
// 99.9th percentiles and how many took over a millisecond. On a shared machine the longest is
// often one call that lost its core; the percentiles show what the code itself does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

class Spans {
 public:
  void add(std::chrono::steady_clock::duration span) { spans_.push_back(span); }

  void report(benchmark::State& state, const std::string& name) {
    if (spans_.empty()) {
      return;
    }
    std::ranges::sort(spans_);
    const auto at = [&](double share) {
      const auto index = static_cast<std::size_t>(share * static_cast<double>(spans_.size() - 1));
      return std::chrono::duration<double, std::milli>(spans_[index]).count();
    };
    const auto over = std::ranges::count_if(
        spans_, [](auto span) { return span > std::chrono::milliseconds(1); });
    state.counters["longest_" + name + "_ms"] = at(1.0);
    state.counters["p999_" + name + "_ms"] = at(0.999);
    state.counters["p99_" + name + "_ms"] = at(0.99);
    state.counters[name + "s"] = static_cast<double>(spans_.size());
    state.counters[name + "s_over_1ms"] = static_cast<double>(over);
  }

 private:
  std::vector<std::chrono::steady_clock::duration> spans_;
};

}  // namespace bench
