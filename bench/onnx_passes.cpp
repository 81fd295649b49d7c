// An inference node running a small ONNX convolution on a 1x3x512x512 float
// input, side by side with ONNX Runtime's own Session::Run on the same input;
// and a multi-sampled pass of eight batched copies beside eight plain passes
// of the same model. Each pair alternates which goes first in every round, so
// that load on the machine hits both alike; counters give the means and the
// ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/host_road_ops.h"
#include "computation_graph/ops/inference_ops.h"
#include "ml_core/progress.h"
#include "ml_core/raw_memory.h"
#include "model_writer.h"
#include "models/full/kesto_model.h"
#include "models/full/result_cache.h"
#include "models/kesto_world.h"
#include "onnx_models.h"

namespace {

using namespace kesto::ml_core;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::vector<char> payload;
  std::vector<char> model_file;
  Fixture() {
    Ort::InitApi();
    at::manual_seed(3);
    const at::Tensor w = at::randn({3, 3, 3, 3}) * 0.1;
    std::vector<float> weights(w.data_ptr<float>(), w.data_ptr<float>() + w.numel());
    payload = kesto::test::onnx::conv_model(3, 3, weights, {0.1f, 0.0f, -0.1f});
    model_file = kesto::test::onnx::model_file_embedded(kesto::test::image_model("onnx-conv"), payload);
  }
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

InferenceArgsCollection onnx_args() {
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::ONNX_CPU_FP32};
  return args;
}

// The node's input: a host block read in place when given, else a node
// that makes a tensor of ones.
std::shared_ptr<kesto::ops::BaseOp> inference_graph(const std::shared_ptr<kesto::RawMemoryObject>& host = nullptr) {
  std::shared_ptr<kesto::ops::BaseOp> input;
  if (host) {
    input = std::make_shared<kesto::ops::FromRawMemoryOp>(host);
  } else {
    input = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 3, 512, 512}, BCHW, CPU, FLOAT_32, RGB);
  }
  return std::make_shared<kesto::ops::InferenceOp>(
      fixture().model_file, std::vector<std::shared_ptr<kesto::ops::BaseOp>>{input}, onnx_args(), 0, "");
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename A, typename B>
void alternate(benchmark::State& state, A&& a, B&& b, const char* a_name, const char* b_name) {
  double a_ms = 0, b_ms = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    if (rounds % 2 == 0) {
      a_ms += a();
      b_ms += b();
    } else {
      b_ms += b();
      a_ms += a();
    }
    ++rounds;
  }
  const auto n = static_cast<double>(rounds);
  state.counters[a_name] = a_ms / n;
  state.counters[b_name] = b_ms / n;
  state.counters["ratio"] = b_ms / a_ms;
}

// Session::Run as a host would call it: one session made from the same
// payload, a fresh input of ones per call, the output read in place. Argument
// `threads`: 0 keeps the tensor library's thread count, 1 sets one thread
// before the model loads (the runner's intra-op pool follows it). Argument
// `ort_defaults`: 0 builds the direct session with the runner's thread
// options (the README gives them), 1 with ONNX Runtime's default options.
// Argument `host_block`: 1 gives both the same host block of ones, which the
// node's source reads in place and the direct call wraps; 0 makes a fresh
// input on each call, a tensor of ones by the node's input node and a filled
// vector for the direct call (the tensor library's workers then spin for
// some milliseconds after the node's fill).
void BM_NodeBesideSessionRun(benchmark::State& state) {
  const int previous_threads = at::get_num_threads();
  if (state.range(0) > 0) at::set_num_threads(static_cast<int>(state.range(0)));
  {
    kesto::workload_management::KestoWorld world;
    const auto& payload = fixture().payload;
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
    Ort::SessionOptions options;
    if (state.range(1) == 0) {
      options.SetIntraOpNumThreads(at::get_num_threads());
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
      options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    }
    Ort::Session session(env, payload.data(), payload.size(), options);
    const std::vector<int64_t> shape = {1, 3, 512, 512};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    const bool host_block = state.range(2) != 0;
    std::vector<float> block(3 * 512 * 512, 1.0f);
    const auto host = host_block ? std::make_shared<kesto::RawMemoryObject>(
                                       block.data(), FLOAT_32, RGB, shape, BCHW, ZERO_TO_ONE, CPU,
                                       KestoHash(1, 2, 3, 4), false)
                                 : nullptr;
    auto evaluate_node = [&] {
      kesto::workload_management::get_result_cache().clear();
      auto root = inference_graph(host);
      const auto start = Clock::now();
      kesto::computation_graph::GraphEvaluatorImpl evaluator(
          std::static_pointer_cast<kesto::NodeOp>(root->get_node()), false);
      auto result = evaluator.evaluate_graph(nullptr);
      benchmark::DoNotOptimize(result.value.get_tensor().tensor.data_ptr<float>()[0]);
      return ms_since(start);
    };
    evaluate_node();  // loads the model
    auto direct = [&] {
      const auto start = Clock::now();
      std::vector<float> filled;
      float* data = block.data();
      if (!host_block) {
        filled.assign(block.size(), 1.0f);
        data = filled.data();
      }
      Ort::Value value = Ort::Value::CreateTensor<float>(memory, data, block.size(), shape.data(), shape.size());
      auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &value, 1, out_names, 1);
      benchmark::DoNotOptimize(out[0].GetTensorData<float>()[0]);
      return ms_since(start);
    };
    alternate(state, direct, evaluate_node, "session_run_ms", "node_ms");
  }
  at::set_num_threads(previous_threads);
}

// Eight copies against eight plain passes of one image. Arguments: the
// extension E (each copy is (512 + E) x (512 + E)) and `parallel` (1: the
// copies run as one batch of eight, 0: one pass per copy).
void BM_MultiSampledBesideEightPasses(benchmark::State& state) {
  kesto::workload_management::KestoWorld world;
  auto model = *load_model_from_bytes(fixture().model_file, "");
  const auto args = onnx_args();
  const KestoIValue input(KestoTensor(at::rand({1, 3, 512, 512}), BCHW, RGB, ZERO_TO_ONE));
  MultisampleInferenceArgs multi;
  multi.samples = 8;
  multi.parallel = static_cast<int>(state.range(1));
  multi.max_extension = static_cast<int>(state.range(0));
  model->model_forward({input}, args);  // loads the model
  auto plain = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(model->model_forward({input}, args));
    return ms_since(start);
  };
  auto sampled = [&] {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(model->run_multisampled_forward({input}, args, multi));
    return ms_since(start);
  };
  alternate(state, plain, sampled, "eight_passes_ms", "multi_sampled_ms");
}

BENCHMARK(BM_NodeBesideSessionRun)
    ->ArgNames({"threads", "ort_defaults", "host_block"})
    ->Args({1, 0, 1})
    ->Args({0, 0, 1})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({0, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);
BENCHMARK(BM_MultiSampledBesideEightPasses)
    ->ArgNames({"extension", "parallel"})
    ->Args({0, 1})
    ->Args({8, 1})
    ->Args({0, 0})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

}  // namespace
