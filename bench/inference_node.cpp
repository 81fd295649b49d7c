// An inference node running a three-layer convolutional TorchScript model on
// a 1x3x512x512 float input, side by side with the module's own forward call
// on the same input; and the second evaluation of the same call, served from
// the result cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/inference_ops.h"
#include "ml_core/progress.h"
#include "model_writer.h"
#include "models/full/result_cache.h"
#include "models/kesto_world.h"

namespace {

using namespace kesto::ml_core;

constexpr int kChannels = 16;

struct Fixture {
  std::vector<char> payload;
  std::vector<char> model_file;
  Fixture() {
    torch::jit::Module module = kesto::test::conv_module(kChannels, 7);
    payload = kesto::test::module_bytes(module);
    model_file = kesto::test::model_file_embedded(kesto::test::image_model("three-conv"), payload);
  }
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

std::shared_ptr<kesto::ops::BaseOp> inference_graph() {
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
  auto input = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 3, 512, 512}, BCHW, CPU, FLOAT_32, RGB);
  return std::make_shared<kesto::ops::InferenceOp>(fixture().model_file,
                                                   std::vector<std::shared_ptr<kesto::ops::BaseOp>>{input}, args, 0, "");
}

double evaluate(const std::shared_ptr<kesto::ops::BaseOp>& root) {
  kesto::computation_graph::GraphEvaluator evaluator(root);
  auto result = evaluator.evaluateToRawMemory(std::make_shared<EmptyCallback>());
  return static_cast<const float*>(result.value->get_data_ptr())[0];
}

// The module's forward call as a host would make it: loaded once, gradient
// recording off, a fresh input of ones per call.
void BM_DirectForward(benchmark::State& state) {
  const auto& payload = fixture().payload;
  std::istringstream in(std::string(payload.begin(), payload.end()));
  torch::jit::Module module = torch::jit::load(in);
  module.eval();
  c10::GradMode::set_enabled(false);
  for (auto _ : state) {
    at::Tensor input = at::ones({1, 3, 512, 512});
    at::Tensor out = module.forward({input}).toTensor();
    benchmark::DoNotOptimize(out.data_ptr<float>()[0]);
  }
  c10::GradMode::set_enabled(true);
}

// The same model through a graph: ones node, inference node, evaluation to
// raw memory. The result cache is emptied first so that every call runs.
void BM_InferenceNode(benchmark::State& state) {
  kesto::workload_management::KestoWorld world;
  auto root = inference_graph();
  evaluate(root);  // loads the model
  for (auto _ : state) {
    kesto::workload_management::get_result_cache().clear();
    state.PauseTiming();
    root = inference_graph();
    state.ResumeTiming();
    benchmark::DoNotOptimize(evaluate(root));
  }
}

// A fresh graph of a call whose outputs are cached.
void BM_InferenceNodeCached(benchmark::State& state) {
  kesto::workload_management::KestoWorld world;
  evaluate(inference_graph());
  for (auto _ : state) {
    state.PauseTiming();
    auto root = inference_graph();
    state.ResumeTiming();
    benchmark::DoNotOptimize(evaluate(root));
  }
}

// Both calls in one loop, alternating which goes first, so that load on the
// machine hits them alike. With one intra-op thread (argument 1) the calls'
// CPU time on the calling thread is compared too, which other work on the
// machine barely moves. Reports each one's mean and their ratios.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_SideBySide(benchmark::State& state) {
  const int threads_before = at::get_num_threads();
  if (state.range(0) == 1) at::set_num_threads(1);
  kesto::workload_management::KestoWorld world;
  const auto& payload = fixture().payload;
  std::istringstream in(std::string(payload.begin(), payload.end()));
  torch::jit::Module module = torch::jit::load(in);
  module.eval();
  evaluate(inference_graph());
  double direct_wall = 0, node_wall = 0, direct_cpu = 0, node_cpu = 0;
  int64_t rounds = 0;
  using Clock = std::chrono::steady_clock;
  auto direct = [&] {
    c10::GradMode::set_enabled(false);
    const auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    at::Tensor out = module.forward({at::ones({1, 3, 512, 512})}).toTensor();
    benchmark::DoNotOptimize(out.data_ptr<float>()[0]);
    direct_cpu += thread_cpu_ms() - cpu;
    direct_wall += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    c10::GradMode::set_enabled(true);
  };
  // The node's value as the evaluator leaves it; a host's copy of the
  // result into its own memory is not the node's work.
  auto node = [&] {
    kesto::workload_management::get_result_cache().clear();
    auto root = inference_graph();
    const auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    kesto::computation_graph::GraphEvaluatorImpl evaluator(
        std::static_pointer_cast<kesto::NodeOp>(root->get_node()), false);
    auto result = evaluator.evaluate_graph(nullptr);
    benchmark::DoNotOptimize(result.value.get_tensor().tensor.data_ptr<float>()[0]);
    node_cpu += thread_cpu_ms() - cpu;
    node_wall += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    if (rounds % 2 == 0) {
      direct();
      node();
    } else {
      node();
      direct();
    }
    ++rounds;
  }
  const auto n = static_cast<double>(rounds);
  state.counters["direct_ms"] = direct_wall / n;
  state.counters["node_ms"] = node_wall / n;
  state.counters["ratio"] = node_wall / direct_wall;
  if (state.range(0) == 1) {
    state.counters["direct_cpu_ms"] = direct_cpu / n;
    state.counters["node_cpu_ms"] = node_cpu / n;
    state.counters["cpu_ratio"] = node_cpu / direct_cpu;
  }
  at::set_num_threads(threads_before);
}

BENCHMARK(BM_SideBySide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(10.0);
BENCHMARK(BM_DirectForward)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_InferenceNode)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_InferenceNodeCached)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
