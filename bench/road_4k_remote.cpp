// A 3840 x 2160 8-bit BGRA host image through the host road (to float,
// three arithmetic nodes, back to 8-bit for the host), evaluated through
// libengine_slim and graph_worker. bench/road_4k_compare.sh runs it beside
// bench_road_4k_inprocess and prints the ratio.
#include <benchmark/benchmark.h>

#include <memory>

#include "ipc/client/ipc_evaluator.h"
#include "models/kesto_world.h"
#include "remote_graphs.h"

#ifdef KESTO_REMOTE_HOST_MEMORY
namespace {

void BM_Road4K(benchmark::State& state) {
  kesto::workload_management::KestoWorld world;
  {
    // The first call pays for the worker's start.
    kesto::ipc::IpcEvaluator warm(kesto::testing::host_road(kesto::testing::fetched_image(8, 8, 1)));
    if (warm.evaluateToRawMemory().status != 0) state.SkipWithError("remote evaluation failed");
  }
  for (auto _ : state) {
    kesto::ipc::IpcEvaluator evaluator(kesto::testing::host_road(kesto::testing::fetched_image(2160, 3840, 1)));
    auto result = evaluator.evaluateToRawMemory();
    if (result.status != 0) state.SkipWithError("remote evaluation failed");
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_Road4K)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
#endif
