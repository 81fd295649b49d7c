// Resize (bilinear, bicubic; half and double size) and Gaussian blur
// (kernel 15) of a 3840x2160 RGB float image through their nodes, beside
// the same tensor-library calls made directly; see the counters
// node_ms, direct_ms and node_over_direct. On a shared machine run it with
// OMP_NUM_THREADS=1 as well: one thread per call varies far less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "computation_graph/nodes/filter_nodes.h"
#include "computation_graph/nodes/resampling_nodes.h"
#include "logsink/logger.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto::bench {

// A graph input that hands on a tensor made beforehand.
class HeldTensor final : public Node<HeldTensor, model_graph_nodes::NoneOp> {
 public:
  ml_core::KestoTensor held;
  void init_element_options() {}
  NodeRunResult run() override { return {0, held}; }
};

}  // namespace kesto::bench

namespace {

namespace ml = kesto::ml_core;
constexpr int64_t kHeight = 2160;
constexpr int64_t kWidth = 3840;

const at::Tensor& image() {
  static const at::Tensor t = at::rand({1, 3, kHeight, kWidth});
  return t;
}

kesto::NodePtr held_image() {
  auto node = kesto::bench::HeldTensor::make<0>();
  node->held = ml::KestoTensor(image(), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE);
  auto* meta = node->mutable_meta_tensor();
  kesto::BaseNodeOp::set_descriptor_sizes(*meta, {1, 3, kHeight, kWidth});
  meta->set_order(basic_types::BCHW);
  return node;
}

// One graph evaluation of make(input); the graph is built before the timed
// part, and freed (with the value it holds) within it, as the direct call's
// result is.
double node_seconds(const std::function<kesto::NodePtr(kesto::NodePtr)>& make) {
  auto root = make(held_image());
  const auto begin = std::chrono::steady_clock::now();
  {
    kesto::computation_graph::GraphEvaluatorImpl evaluator(std::static_pointer_cast<kesto::NodeOp>(root), false);
    auto result = evaluator.evaluate_graph(nullptr);
    benchmark::DoNotOptimize(result);
  }
  root.reset();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double direct_seconds(const std::function<at::Tensor()>& call) {
  const auto begin = std::chrono::steady_clock::now();
  {
    at::Tensor out = call();
    benchmark::DoNotOptimize(out);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Node and direct call alternate within every iteration, so a machine
// whose load drifts weighs on both alike; the counters are the medians and
// their ratio.
void compare(benchmark::State& state, const std::function<kesto::NodePtr(kesto::NodePtr)>& make,
             const std::function<at::Tensor()>& call) {
  kesto::Logging::logger.setLoggingLevel(3);
  std::vector<double> node;
  std::vector<double> direct;
  bool node_first = true;
  for (auto _ : state) {
    if (node_first) {
      node.push_back(node_seconds(make));
      direct.push_back(direct_seconds(call));
    } else {
      direct.push_back(direct_seconds(call));
      node.push_back(node_seconds(make));
    }
    node_first = !node_first;
  }
  state.counters["node_ms"] = median(node) * 1e3;
  state.counters["direct_ms"] = median(direct) * 1e3;
  state.counters["node_over_direct"] = median(node) / median(direct);
}

std::vector<int64_t> target(double factor) {
  return {static_cast<int64_t>(kHeight * factor), static_cast<int64_t>(kWidth * factor)};
}

// state.range(0): 0 half size, 1 double size.
double factor_of(const benchmark::State& state) { return state.range(0) == 0 ? 0.5 : 2.0; }

void resize(benchmark::State& state, ml::Interpolation mode) {
  const auto size = target(factor_of(state));
  compare(
      state,
      [&](kesto::NodePtr in) {
        return kesto::Interpolate2DOp::make<0>(in, static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1]), mode,
                                               false, false);
      },
      [&] {
        return mode == ml::INTERP_BILINEAR ? at::upsample_bilinear2d(image(), size, false, {}, {})
                                           : at::upsample_bicubic2d(image(), size, false, {}, {});
      });
}
void BM_ResizeBilinear(benchmark::State& state) { resize(state, ml::INTERP_BILINEAR); }
void BM_ResizeBicubic(benchmark::State& state) { resize(state, ml::INTERP_BICUBIC); }

constexpr int kKernel = 15;

at::Tensor blur_directly() {
  const float sigma = (static_cast<float>(kKernel - 1) * 0.5f - 1.0f) * 0.3f + 0.8f;
  const at::Tensor x = at::arange(-kKernel / 2, kKernel / 2 + 1, 1, at::kFloat);
  at::Tensor w = at::exp(-at::pow(x, 2) / static_cast<double>((sigma + sigma) * sigma));
  w = w / w.sum();
  const std::vector<int64_t> one = {1};
  const std::vector<int64_t> none = {0, 0};
  const at::Tensor padded = at::replication_pad2d(image(), {kKernel / 2, kKernel / 2, kKernel / 2, kKernel / 2});
  const at::Tensor rows = at::conv2d(padded, w.view({1, 1, 1, -1}).expand({3, 1, 1, kKernel}), c10::nullopt, one,
                                     at::IntArrayRef(none), one, 3);
  return at::conv2d(rows, w.view({1, 1, -1, 1}).expand({3, 1, kKernel, 1}), c10::nullopt, one,
                    at::IntArrayRef(none), one, 3);
}

void BM_GaussianBlur(benchmark::State& state) {
  compare(state, [](kesto::NodePtr in) { return kesto::GaussianBlurOp::make<0>(in, kKernel); }, blur_directly);
}

// For orientation only: OpenCV's own blur of the same pixels (HWC).
void BM_GaussianBlurOpenCv(benchmark::State& state) {
  cv::Mat m(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_32FC3);
  cv::randu(m, 0.0f, 1.0f);
  const double sigma = (static_cast<float>(kKernel - 1) * 0.5f - 1.0f) * 0.3f + 0.8f;
  for (auto _ : state) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(kKernel, kKernel), sigma, sigma, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
}

BENCHMARK(BM_ResizeBilinear)->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeBicubic)->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GaussianBlur)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GaussianBlurOpenCv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
