// The graphs of bench_road_4k_remote evaluated in process by libengine_full.
//
//   bench_road_4k_inprocess [benchmark options]
//     times the 4K fetcher and block roads on their own;
//   bench_road_4k_inprocess --agent <fetcher|block> <height> <width>
//     the in-process side of bench_road_4k_remote: makes the image, answers
//     "ready", then for each line "run" on its input evaluates once and
//     writes the milliseconds taken.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "computation_graph/full/graph_evaluator.h"
#include "logsink/logger.h"
#include "models/kesto_world.h"

#include "alternate.h"
#include "road_graphs.h"

namespace {

bool evaluate(const kesto::bench::RoadImage& image) {
  kesto::computation_graph::GraphEvaluator evaluator(image.graph());
  auto result = evaluator.evaluateToRawMemory();
  benchmark::DoNotOptimize(result.value);
  return result.status == 0;
}

int agent(const std::string& road, int64_t height, int64_t width) {
  kesto::workload_management::KestoWorld world;
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::warn);
  const kesto::bench::RoadImage image(road, height, width);
  if (!evaluate(image)) return 1;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line == "run") {
    bool ok = true;
    const double ms = kesto::bench::milliseconds_of([&] { ok = evaluate(image); });
    std::cout << (ok ? ms : -1.0) << std::endl;
  }
  return 0;
}

void BM_Road(benchmark::State& state, const std::string& road) {
  kesto::workload_management::KestoWorld world;
  const kesto::bench::RoadImage image(road, 2160, 3840);
  for (auto _ : state) {
    if (!evaluate(image)) state.SkipWithError("evaluation failed");
  }
}
BENCHMARK_CAPTURE(BM_Road, fetcher_4k, std::string("fetcher"))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Road, block_4k, std::string("block"))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--agent") {
    return agent(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
