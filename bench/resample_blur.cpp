// Resize (bilinear, bicubic; half and double size) of a 3840x2160 RGB float
// image through its node beside the same tensor-library calls made directly
// (counters node_ms, direct_ms, node_over_direct); the Gaussian blur and
// the dilation (edge 15) of the same image and the smoothing of tracks
// beside OpenCV's own filters (counters of alternate.h: engine_ms,
// baseline_ms, ratio and its spread). On a shared machine run it with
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
#include "image/full/blur.h"
#include "logsink/logger.h"
#include "ml_core/full/kesto_tensor.h"

#include "alternate.h"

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

// A node over a held tensor of any shape.
kesto::NodePtr held(const at::Tensor& t, ml::OrderEnum order) {
  auto node = kesto::bench::HeldTensor::make<0>();
  node->held = ml::KestoTensor(t, order, ml::RGB, ml::ZERO_TO_ONE);
  auto* meta = node->mutable_meta_tensor();
  kesto::BaseNodeOp::set_descriptor_sizes(*meta, t.sizes().vec());
  meta->set_order(static_cast<basic_types::OrderMessage>(order));
  return node;
}

double node_ms(const kesto::NodePtr& root) {
  return kesto::bench::milliseconds_of([&] {
    kesto::computation_graph::GraphEvaluatorImpl evaluator(std::static_pointer_cast<kesto::NodeOp>(root), false);
    auto result = evaluator.evaluate_graph(nullptr);
    benchmark::DoNotOptimize(result);
    static_cast<kesto::NodeOp*>(root.get())->delete_value();
  });
}

// The same pixels as a plug-in author holds them for OpenCV: HWC, 3 channels.
const cv::Mat& image_hwc() {
  static const cv::Mat m = [] {
    const at::Tensor hwc = image()[0].permute({1, 2, 0}).contiguous();
    return cv::Mat(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_32FC3, hwc.data_ptr()).clone();
  }();
  return m;
}

cv::Mat blur_weights() {
  const float sigma = (static_cast<float>(kKernel - 1) * 0.5f - 1.0f) * 0.3f + 0.8f;
  const at::Tensor x = at::arange(-kKernel / 2, kKernel / 2 + 1, 1, at::kFloat);
  at::Tensor w = at::exp(-at::pow(x, 2) / static_cast<double>((sigma + sigma) * sigma));
  w = (w / w.sum()).contiguous();
  return cv::Mat(1, kKernel, CV_32F, w.data_ptr()).clone();
}

// The node (kernel 15) against OpenCV's separable filter with the same
// weights and a replicated border on the same pixels.
void BM_GaussianBlur(benchmark::State& state) {
  const auto root = kesto::GaussianBlurOp::make<0>(held(image(), ml::BCHW), kKernel);
  const cv::Mat weights = blur_weights();
  kesto::bench::alternate_timed(
      state, [&] { return node_ms(root); },
      [&] {
        return kesto::bench::milliseconds_of([&] {
          cv::Mat out;
          cv::sepFilter2D(image_hwc(), out, CV_32F, weights, weights, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
          benchmark::DoNotOptimize(out.data);
        });
      });
}

// Square maximum filter of edge 15 against OpenCV's dilation with a 15 x 15
// rectangle (its default border never wins a maximum, as a replicated one).
void BM_Dilate(benchmark::State& state) {
  const auto root = kesto::DilateOp::make<0>(held(image(), ml::BCHW), kKernel);
  const cv::Mat rectangle = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kKernel, kKernel));
  kesto::bench::alternate_timed(
      state, [&] { return node_ms(root); },
      [&] {
        return kesto::bench::milliseconds_of([&] {
          cv::Mat out;
          cv::dilate(image_hwc(), out, rectangle);
          benchmark::DoNotOptimize(out.data);
        });
      });
}

// Smoothing of 4096 two-channel tracks of 2048 steps along the steps
// (width 15, zero border) against OpenCV filtering the same [T, N * 2]
// matrix along its rows with the same weights.
void BM_Smooth1D2Channels(benchmark::State& state) {
  constexpr int kSteps = 2048;
  constexpr int kTracks = 4096;
  const at::Tensor tracks = at::rand({kSteps, kTracks, 2});
  const auto root = kesto::Smooth1D2ChannelsOp::make<0>(held(tracks, ml::CHW), kKernel);
  const cv::Mat matrix(kSteps, kTracks * 2, CV_32F, tracks.data_ptr());
  std::vector<float> taps;
  for (double w : ml::gaussianKernel1D(kKernel, 1.0)) taps.push_back(static_cast<float>(w));
  const cv::Mat column(kKernel, 1, CV_32F, taps.data());
  const cv::Mat one = cv::Mat::ones(1, 1, CV_32F);
  kesto::bench::alternate_timed(
      state, [&] { return node_ms(root); },
      [&] {
        return kesto::bench::milliseconds_of([&] {
          cv::Mat out;
          cv::sepFilter2D(matrix, out, CV_32F, one, column, cv::Point(-1, -1), 0.0, cv::BORDER_CONSTANT);
          benchmark::DoNotOptimize(out.data);
        });
      });
}

BENCHMARK(BM_ResizeBilinear)->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeBicubic)->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GaussianBlur)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dilate)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Smooth1D2Channels)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
