// A chain of 1000 cheap nodes (a number added to a 1x3x8x8 tensor) evaluated
// through the engine, against the same 1000 tensor-library calls made
// directly. The difference is the engine's own cost per node.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <ATen/ATen.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "logsink/logger.h"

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

// One graph evaluated again and again: the evaluator drops every value but
// the root's, so dropping that one makes the whole chain run once more.
void EvaluateChain(benchmark::State& state, int level, bool attach_logger = false) {
  // A logger that takes every line and writes none: the cost of producing
  // the lines, without the cost of storing them.
  const auto null_logger =
      std::make_shared<spdlog::logger>("bench-null", std::make_shared<spdlog::sinks::null_sink_mt>());
  if (attach_logger) kesto::Logging::logger.addLogger(null_logger);
  kesto::Logging::logger.setLoggingLevel(level);
  const auto root = build_chain();
  auto* node = static_cast<kesto::NodeOp*>(root->get_node().get());
  for (auto _ : state) {
    kesto::computation_graph::GraphEvaluator evaluator(root);
    auto result = evaluator.impl().evaluate_graph(nullptr);
    benchmark::DoNotOptimize(result.status);
    node->delete_value();
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::info);
  kesto::Logging::logger.removeLogger(null_logger);
}
// The library's default level asks for two info lines per node; with no
// logger attached nobody receives them.
void BM_EngineChainInfoLevel(benchmark::State& state) { EvaluateChain(state, kesto::Logging::info); }
void BM_EngineChainInfoLevelWithLogger(benchmark::State& state) { EvaluateChain(state, kesto::Logging::info, true); }
void BM_EngineChainWarnLevel(benchmark::State& state) { EvaluateChain(state, kesto::Logging::warn); }
BENCHMARK(BM_EngineChainInfoLevel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineChainInfoLevelWithLogger)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineChainWarnLevel)->Unit(benchmark::kMicrosecond);

// A fresh graph every round (built and released outside the timing): adds the
// hashing of a new graph and the allocator's state after 1000 nodes came and
// went.
void BM_EngineFreshChain(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto root = build_chain();
    state.ResumeTiming();
    kesto::computation_graph::GraphEvaluator evaluator(root);
    auto result = evaluator.impl().evaluate_graph(nullptr);
    benchmark::DoNotOptimize(result.status);
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_EngineFreshChain)->Unit(benchmark::kMicrosecond);

void BM_EngineChainBuildAndHash(benchmark::State& state) {
  for (auto _ : state) {
    auto root = build_chain();
    benchmark::DoNotOptimize(root->hash());
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_EngineChainBuildAndHash)->Unit(benchmark::kMicrosecond);

}  // namespace
