// The engine's own work per node: building the processing queue, running
// trivial nodes under the evaluation lock, freeing inputs, progress, and
// hashing. The node runs themselves cost next to nothing here.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "computation_graph/nodes/value_nodes.h"
#include "logsink/logger.h"

namespace kesto::bench {

// Passes its input's value on.
class PassNode final : public Node<PassNode, model_graph_nodes::CloneOp> {
 public:
  Param<NodePtr> input;
  // params and ctors register input both as the node's parameter and as its one constructor
  // argument, so make<0>(node) links the new node to its upstream node.
  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  NodeRunResult run() override { return {0, input.value->get_value()}; }
};

}  // namespace kesto::bench

namespace {

// Never cancels and counts progress notifications, so the evaluator's progress reporting is part
// of the measured work.
class Counting final : public kesto::ml_core::ProgressCallback {
 public:
  bool is_cancelled() override { return false; }
  void on_progress() override { ++notifications; }
  long notifications = 0;
};

// A FromIntOp of 1 at the bottom with length - 1 PassNodes stacked on it, the top returned; 1000
// gives 999 pass nodes, and 1 or less gives the source alone.
kesto::NodePtr chain(int length) {
  kesto::NodePtr node = kesto::FromIntOp::make<0>(1);
  for (int i = 1; i < length; ++i) node = kesto::bench::PassNode::make<0>(node);
  return node;
}

void EvaluateChain(benchmark::State& state, int level) {
  kesto::Logging::logger.setLoggingLevel(level);
  const int length = static_cast<int>(state.range(0));
  auto callback = std::make_shared<Counting>();
  // Building and freeing the chain are paused, so only evaluator construction and evaluation are
  // timed.
  for (auto _ : state) {
    state.PauseTiming();
    auto root = chain(length);
    state.ResumeTiming();
    kesto::computation_graph::GraphEvaluatorImpl evaluator(std::static_pointer_cast<kesto::NodeOp>(root), false);
    auto result = evaluator.evaluate_graph(callback);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  // Rate then inverted gives seconds per node: 100 iterations over 1000 nodes in 0.05 s is 2e6
  // nodes per second, reported as 0.5 microseconds.
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * length, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
  // Sets level 2 back after either variant, which the info-level variant uses itself.
  kesto::Logging::logger.setLoggingLevel(2);
}

void BM_EvaluateChainQuiet(benchmark::State& state) { EvaluateChain(state, 3); }
void BM_EvaluateChainInfoLevel(benchmark::State& state) { EvaluateChain(state, 2); }
BENCHMARK(BM_EvaluateChainQuiet)->Arg(100)->Arg(1000);
BENCHMARK(BM_EvaluateChainInfoLevel)->Arg(100);

void BM_HashChain(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto root = chain(length);
    state.ResumeTiming();
    benchmark::DoNotOptimize(root->hash());
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * length, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_HashChain)->Arg(1000);

void BM_BuildChain(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  // The chain is a temporary freed at the end of the statement, so both building and freeing are
  // timed here.
  for (auto _ : state) benchmark::DoNotOptimize(chain(length));
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * length, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildChain)->Arg(1000);

}  // namespace
