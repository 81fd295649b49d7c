// A chain of 1000 cheap nodes (a number added to a 1x3x8x8 tensor) evaluated
// through the engine, against the same 1000 tensor-library calls made
// directly. The difference is the engine's own cost per node.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include <ATen/ATen.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "logsink/logger.h"

#include "alternate.h"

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

void direct_calls() {
  at::Tensor t = at::zeros({1, 3, 8, 8});
  for (int i = 0; i < kChainLength; ++i) t = t.add(1.0);
  benchmark::DoNotOptimize(t.data_ptr());
}

// Each side runs kRepeats times per round; the engine and the direct calls
// alternate round by round (alternate.h), ratio is engine over direct.
constexpr int kRepeats = 10;
constexpr int kRounds = 15;

void repeat(const std::function<void()>& call) {
  for (int i = 0; i < kRepeats; ++i) call();
}

// One graph evaluated again and again: the evaluator drops every value but
// the root's, so dropping that one makes the whole chain run once more.
void ChainVsDirect(benchmark::State& state, int level, bool attach_logger = false) {
  // A logger that takes every line and writes none: the cost of producing
  // the lines, without the cost of storing them.
  const auto null_logger =
      std::make_shared<spdlog::logger>("bench-null", std::make_shared<spdlog::sinks::null_sink_mt>());
  if (attach_logger) kesto::Logging::logger.addLogger(null_logger);
  kesto::Logging::logger.setLoggingLevel(level);
  const auto root = build_chain();
  auto* node = static_cast<kesto::NodeOp*>(root->get_node().get());
  kesto::bench::alternate(
      state,
      [&] {
        repeat([&] {
          kesto::computation_graph::GraphEvaluator evaluator(root);
          auto result = evaluator.impl().evaluate_graph(nullptr);
          benchmark::DoNotOptimize(result.status);
          node->delete_value();
        });
      },
      [] { repeat(direct_calls); });
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::info);
  kesto::Logging::logger.removeLogger(null_logger);
}
// The library's default level asks for two info lines per node; with no
// logger attached nobody receives them.
void BM_ChainVsDirectInfoLevel(benchmark::State& state) { ChainVsDirect(state, kesto::Logging::info); }
void BM_ChainVsDirectInfoLevelWithLogger(benchmark::State& state) {
  ChainVsDirect(state, kesto::Logging::info, true);
}
void BM_ChainVsDirectWarnLevel(benchmark::State& state) { ChainVsDirect(state, kesto::Logging::warn); }
BENCHMARK(BM_ChainVsDirectInfoLevel)->Unit(benchmark::kMillisecond)->Iterations(kRounds);
BENCHMARK(BM_ChainVsDirectInfoLevelWithLogger)->Unit(benchmark::kMillisecond)->Iterations(kRounds);
BENCHMARK(BM_ChainVsDirectWarnLevel)->Unit(benchmark::kMillisecond)->Iterations(kRounds);

// A fresh graph every time (built and released outside the timing): adds the
// hashing of a new graph and the allocator's state after 1000 nodes came and
// went.
void BM_FreshChainVsDirect(benchmark::State& state) {
  kesto::bench::alternate_timed(
      state,
      [] {
        double total = 0;
        for (int i = 0; i < kRepeats; ++i) {
          auto root = build_chain();
          total += kesto::bench::milliseconds_of([&] {
            kesto::computation_graph::GraphEvaluator evaluator(root);
            auto result = evaluator.impl().evaluate_graph(nullptr);
            benchmark::DoNotOptimize(result.status);
          });
        }
        return total;
      },
      [] { return kesto::bench::milliseconds_of([] { repeat(direct_calls); }); });
}
BENCHMARK(BM_FreshChainVsDirect)->Unit(benchmark::kMillisecond)->Iterations(kRounds);

void BM_EngineChainBuildAndHash(benchmark::State& state) {
  for (auto _ : state) {
    auto root = build_chain();
    benchmark::DoNotOptimize(root->hash());
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_EngineChainBuildAndHash)->Unit(benchmark::kMicrosecond);

}  // namespace
