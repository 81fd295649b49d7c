// A chain of 1000 cheap nodes (a number added to a 1x3x8x8 tensor) evaluated
// through the engine, against the same 1000 tensor-library calls made
// directly. The difference is the engine's own cost per node.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <ATen/ATen.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"

namespace {

namespace ops = kesto::ops;
namespace ml = kesto::ml_core;

constexpr int kChainLength = 1000;

std::shared_ptr<ops::BaseOp> build_chain() {
  std::shared_ptr<ops::BaseOp> node =
      std::make_shared<ops::ZerosOp>(std::vector<int64_t>{1, 3, 8, 8}, ml::BCHW, ml::CPU, ml::FLOAT_32, ml::RGB);
  for (int i = 0; i < kChainLength; ++i) node = std::make_shared<ops::AddOp>(node, 1.0);
  return node;
}

void BM_DirectLibraryCalls(benchmark::State& state) {
  for (auto _ : state) {
    at::Tensor t = at::zeros({1, 3, 8, 8});
    for (int i = 0; i < kChainLength; ++i) t = t.add(1.0);
    benchmark::DoNotOptimize(t.data_ptr());
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_DirectLibraryCalls)->Unit(benchmark::kMicrosecond);

// Evaluation only: every round gets a fresh graph, built outside the timing.
void BM_EngineChainEvaluate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto root = build_chain();
    state.ResumeTiming();
    kesto::computation_graph::GraphEvaluator evaluator(root);
    auto result = evaluator.impl().evaluate_graph(nullptr);
    benchmark::DoNotOptimize(result.status);
    state.PauseTiming();
    root.reset();  // releasing 1000 nodes is not evaluation
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_EngineChainEvaluate)->Unit(benchmark::kMicrosecond);

// For the record: building and hashing the chain.
void BM_EngineChainBuildAndHash(benchmark::State& state) {
  for (auto _ : state) {
    auto root = build_chain();
    benchmark::DoNotOptimize(root->hash());
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_EngineChainBuildAndHash)->Unit(benchmark::kMicrosecond);

}  // namespace
