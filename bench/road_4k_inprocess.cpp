// The graph of bench_road_4k_remote, evaluated in process by libengine_full.
#include <benchmark/benchmark.h>

#include <memory>

#include "computation_graph/full/graph_evaluator.h"
#include "models/kesto_world.h"
#include "remote_graphs.h"

#ifdef KESTO_REMOTE_HOST_MEMORY
namespace {

void BM_Road4K(benchmark::State& state) {
  kesto::workload_management::KestoWorld world;
  for (auto _ : state) {
    kesto::computation_graph::GraphEvaluator evaluator(
        kesto::testing::host_road(kesto::testing::fetched_image(2160, 3840, 1)));
    auto result = evaluator.evaluateToRawMemory();
    if (result.status != 0) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_Road4K)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
#endif
