// Feature alignment of two 1920x1080 RGB images through the alignment node
// (byte tensors in, the shifted and rotated copy warped onto the original),
// beside the same OpenCV calls made directly on the matrices: grey
// conversion, ORB, brute-force Hamming matching, RANSAC homography, the two
// warps and the fill from the reference. Counters: node_ms, direct_ms and
// node_over_direct, the medians of alternating runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "computation_graph/nodes/geometry_nodes.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto::bench {

// A leaf node that ignores any inputs and hands back the tensor in held with status 0, so the
// alignment node gets fixed images without any loading step in the timed graph.
class HeldImage final : public Node<HeldImage, model_graph_nodes::NoneOp> {
 public:
  // Filled by held() before the graph is built; the node gives this tensor out unchanged on every
  // run.
  ml_core::KestoTensor held;
  void init_element_options() {}
  NodeRunResult run() override { return {0, held}; }
};

}  // namespace kesto::bench

namespace {

namespace ml = kesto::ml_core;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFeatures = 2000;
// Share of the matches, best first, that go to the homography: with 2000 matches, 600 are kept.
constexpr float kShare = 0.3f;

struct Pair {
  cv::Mat reference;
  cv::Mat moved;
};

const Pair& pair() {
  // Built once, on the first call, and reused by every round. The reference is random noise at
  // 1/16 size (67 x 120) scaled up bicubically, then 400 filled rectangles from a seeded
  // generator, so ORB finds corners and each run sees the same pixels.
  static const Pair p = [] {
    cv::Mat small(kHeight / 16, kWidth / 16, CV_8UC3);
    cv::randu(small, 0, 255);
    Pair made;
    cv::resize(small, made.reference, {kWidth, kHeight}, 0, 0, cv::INTER_CUBIC);
    cv::RNG rng(4);
    for (int i = 0; i < 400; ++i) {
      const cv::Point a(rng.uniform(0, kWidth), rng.uniform(0, kHeight));
      cv::rectangle(made.reference, a, a + cv::Point(rng.uniform(8, 80), rng.uniform(8, 80)),
                    cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), -1);
    }
    // The moved copy is the reference turned 3 degrees about (900, 500), then shifted 12 pixels
    // right and 7 up; the reflected border leaves no blank edges for ORB to find.
    cv::Mat motion = cv::getRotationMatrix2D({900, 500}, 3.0, 1.0);
    motion.at<double>(0, 2) += 12;
    motion.at<double>(1, 2) -= 7;
    cv::warpAffine(made.reference, made.moved, motion, made.reference.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return made;
  }();
  return p;
}

// Wraps a matrix in a HeldImage and gives the node a 1 x 3 x rows x cols BCHW descriptor, e.g. 1 x
// 3 x 1080 x 1920 here.
kesto::NodePtr held(const cv::Mat& m) {
  auto node = kesto::bench::HeldImage::make<0>();
  node->held = ml::cvMatToTensor(m, ml::RGB);
  auto* meta = node->mutable_meta_tensor();
  kesto::BaseNodeOp::set_descriptor_sizes(*meta, {1, 3, m.rows, m.cols});
  meta->set_order(basic_types::BCHW);
  return node;
}

double node_seconds() {
  // The graph is built before the clock starts; the moved image comes first as the one to warp.
  auto root = kesto::AlignImagesOp::make<0>(held(pair().moved), held(pair().reference), kShare, kFeatures, 10);
  const auto begin = std::chrono::steady_clock::now();
  {
    kesto::computation_graph::GraphEvaluatorImpl evaluator(std::static_pointer_cast<kesto::NodeOp>(root), false);
    auto result = evaluator.evaluate_graph(nullptr);
    benchmark::DoNotOptimize(result);
  }
  // Releasing the graph is inside the timed span, so tearing it down counts toward node_ms.
  root.reset();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double direct_seconds() {
  const auto begin = std::chrono::steady_clock::now();
  {
    const cv::Mat& warp_rgb = pair().moved;
    const cv::Mat& ref_rgb = pair().reference;
    cv::Mat warp_grey;
    cv::Mat ref_grey;
    cv::cvtColor(warp_rgb, warp_grey, cv::COLOR_RGB2GRAY);
    cv::cvtColor(ref_rgb, ref_grey, cv::COLOR_RGB2GRAY);
    // All arguments but the feature count are OpenCV's defaults for ORB.
    auto orb = cv::ORB::create(kFeatures, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> wk;
    std::vector<cv::KeyPoint> rk;
    cv::Mat wd;
    cv::Mat rd;
    orb->detectAndCompute(warp_grey, cv::noArray(), wk, wd);
    orb->detectAndCompute(ref_grey, cv::noArray(), rk, rd);
    std::vector<cv::DMatch> matches;
    cv::DescriptorMatcher::create("BruteForce-Hamming")->match(wd, rd, matches);
    // DMatch orders by distance, so the closest matches come first and the kept share is the best
    // one.
    std::sort(matches.begin(), matches.end());
    const int keep = std::min(static_cast<int>(static_cast<float>(matches.size()) * kShare), static_cast<int>(matches.size()));
    std::vector<cv::Point2f> src;
    std::vector<cv::Point2f> dst;
    for (int i = 0; i < keep; ++i) {
      src.push_back(wk[static_cast<size_t>(matches[static_cast<size_t>(i)].queryIdx)].pt);
      dst.push_back(rk[static_cast<size_t>(matches[static_cast<size_t>(i)].trainIdx)].pt);
    }
    // RANSAC with a 3-pixel reprojection threshold, at most 2000 iterations and 0.995 confidence.
    const cv::Mat h = cv::findHomography(src, dst, cv::RANSAC, 3.0, cv::noArray(), 2000, 0.995);
    // A full-white mask warped by the same homography marks where the warped image has complete
    // source pixels; wherever it falls below 255, at the outer edge or on partly covered border
    // pixels, the reference's pixels are copied in.
    const cv::Mat coverage(ref_rgb.rows, ref_rgb.cols, CV_8UC1, cv::Scalar(255));
    cv::Mat warped;
    cv::Mat warped_coverage;
    cv::warpPerspective(warp_rgb, warped, h, ref_rgb.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    cv::warpPerspective(coverage, warped_coverage, h, ref_rgb.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    ref_rgb.copyTo(warped, warped_coverage != 255);
    benchmark::DoNotOptimize(warped.data);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Takes the vector by value so sorting leaves the caller's data alone; for an even count it picks
// the upper middle, e.g. index 6 of 12. Empty gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_AlignImages(benchmark::State& state) {
  kesto::Logging::logger.setLoggingLevel(3);
  // Builds the image pair before the loop so its cost falls in no round.
  pair();
  std::vector<double> node;
  std::vector<double> direct;
  bool node_first = true;
  // The order flips every round so cache and warm-up effects fall on both paths alike.
  for (auto _ : state) {
    if (node_first) {
      node.push_back(node_seconds());
      direct.push_back(direct_seconds());
    } else {
      direct.push_back(direct_seconds());
      node.push_back(node_seconds());
    }
    node_first = !node_first;
  }
  state.counters["node_ms"] = median(node) * 1e3;
  state.counters["direct_ms"] = median(direct) * 1e3;
  state.counters["node_over_direct"] = median(node) / median(direct);
}

// The framework's own time covers both paths together; the counters carry the per-path figures.
BENCHMARK(BM_AlignImages)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
