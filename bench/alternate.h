// Timing an engine call beside its baseline on a shared machine: the two run
// in turn, swapping which goes first every round, so a change of load lands
// on both alike. The counters are the two medians (engine_ms, baseline_ms),
// the median of the per-round ratios engine / baseline (ratio) with its
// spread (ratio_min, ratio_max) and the number of rounds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace kesto::bench {

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Milliseconds one call takes.
inline double milliseconds_of(const std::function<void()>& call) {
  const auto begin = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// One round per benchmark iteration; `engine` and `baseline` return their
// own time in milliseconds (so they may leave set-up out of it).
inline void alternate_timed(benchmark::State& state, const std::function<double()>& engine,
                            const std::function<double()>& baseline) {
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> ratios;
  bool engine_first = true;
  for (auto _ : state) {
    double ta = 0;
    double tb = 0;
    if (engine_first) {
      ta = engine();
      tb = baseline();
    } else {
      tb = baseline();
      ta = engine();
    }
    engine_first = !engine_first;
    a.push_back(ta);
    b.push_back(tb);
    ratios.push_back(tb > 0 ? ta / tb : 0.0);
  }
  state.counters["engine_ms"] = median_of(a);
  state.counters["baseline_ms"] = median_of(b);
  state.counters["ratio"] = median_of(ratios);
  state.counters["ratio_min"] = ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end());
  state.counters["rounds"] = static_cast<double>(ratios.size());
}

inline void alternate(benchmark::State& state, const std::function<void()>& engine,
                      const std::function<void()>& baseline) {
  alternate_timed(
      state, [&] { return milliseconds_of(engine); }, [&] { return milliseconds_of(baseline); });
}

}  // namespace kesto::bench
