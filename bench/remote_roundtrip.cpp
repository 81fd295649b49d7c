// Remote evaluation through libengine_slim and graph_worker: the round trip
// of a 1 x 1 graph (request, worker evaluation, reply), with and without a
// progress callback (which adds the evaluation's two polling threads).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "ipc/client/ipc_evaluator.h"
#include "models/kesto_world.h"

namespace {

class Quiet final : public kesto::ml_core::ProgressCallback {
 public:
  bool is_cancelled() override { return false; }
  void on_progress() override {}
};

std::shared_ptr<kesto::ops::BaseOp> one_by_one() {
  using namespace kesto::ml_core;
  auto ones = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 1, 1, 1}, BCHW, CPU, FLOAT_32, R);
  return std::make_shared<kesto::ops::AddOp>(ones, 1.0);
}

void BM_RemoteRoundTrip1x1(benchmark::State& state) {
  kesto::workload_management::KestoWorld world;
  kesto::ipc::IpcEvaluator evaluator(one_by_one());
  std::shared_ptr<kesto::ml_core::ProgressCallback> callback;
  if (state.range(0) != 0) callback = std::make_shared<Quiet>();
  // The first call pays for the worker's start.
  if (evaluator.evaluateToRawMemory(callback).status != 0) state.SkipWithError("remote evaluation failed");
  for (auto _ : state) {
    auto result = evaluator.evaluateToRawMemory(callback);
    if (result.status != 0) state.SkipWithError("remote evaluation failed");
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_RemoteRoundTrip1x1)->Arg(0)->Arg(1)->ArgName("callback")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
