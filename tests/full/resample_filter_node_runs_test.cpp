// Resampling, normalisation and image filter nodes evaluated: what each run
// computes, and that every node's description matches the value it
// produces.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "failure.h"
#include "filter_node_cases.h"
#include "image/full/blur.h"
#include "image/full/lut_cube.h"
#include "logsink/capture_sink.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"

namespace kesto::testing {

// A graph input holding a given tensor, described as it is.
class TensorNode final : public Node<TensorNode, model_graph_nodes::NoneOp> {
 public:
  // run hands back this stored tensor.
  ml_core::KestoTensor held;
  void init_element_options() {}
  // Status 0 is what evaluate expects of every run.
  NodeRunResult run() override { return {0, held}; }

  static std::shared_ptr<TensorNode> of(const ml_core::KestoTensor& t) {
    // The counter is shared by every node this class makes, so each node gets a distinct hash
    // starting from 1.
    static int made = 0;
    auto node = make<0>();
    node->held = t;
    auto* meta = node->mutable_meta_tensor();
    // The descriptor is filled from the tensor's own sizes and tags, so the node is described
    // exactly as its value.
    std::vector<int64_t> sizes(t.tensor.sizes().begin(), t.tensor.sizes().end());
    set_descriptor_sizes(*meta, sizes);
    meta->set_order(static_cast<basic_types::OrderMessage>(t.order));
    meta->set_data_type(static_cast<basic_types::DataTypeMessage>(t.get_type()));
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(t.color_format));
    meta->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(t.value_range));
    ml_core::KestoHash h;
    h.h0 = static_cast<uint64_t>(++made);
    node->set_hash(h);
    return node;
  }
};

}  // namespace kesto::testing

namespace {

using kesto::NodeOp;
using kesto::NodePtr;
using kesto::ml_core::KestoTensor;
using kesto::testing::failureOf;
using kesto::testing::FilterInputs;
using kesto::testing::outcome;
using kesto::testing::TensorNode;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;

KestoTensor evaluate(const std::shared_ptr<kesto::BaseNodeOp>& root) {
  // The root is cast to NodeOp for the evaluator, and evaluation starts with a null argument.
  kesto::computation_graph::GraphEvaluatorImpl evaluator(std::dynamic_pointer_cast<NodeOp>(root), false);
  const auto result = evaluator.evaluate_graph(nullptr);
  // A nonzero status is reported as a test failure, but the value is still returned.
  EXPECT_EQ(result.status, 0);
  return result.value.get_tensor();
}

NodePtr input(at::Tensor t, ml::OrderEnum order, ml::ColorFormatEnum format, ml::ValueRangeEnum range) {
  return TensorNode::of(KestoTensor(std::move(t), order, format, range));
}

// The value's sizes and tags in the form of a description.
std::string value_text(const KestoTensor& t) {
  std::string text;
  // Sizes are joined with "x" and the names follow, as in "240x320x3 HWC FLOAT_32 RGB ZERO_TO_255
  // CPU".
  for (int64_t s : t.tensor.sizes()) text += (text.empty() ? "" : "x") + std::to_string(s);
  return text + " " + ml::orderName(t.order) + " " + ml::dataTypeName(t.get_type()) + " " +
         ml::colorFormatName(t.color_format) + " " + ml::valueRangeName(t.value_range) + " " +
         ml::deviceName(t.get_device());
}
std::string description_text(const kesto::BaseNodeOp& node) {
  const auto& meta = node.element_options_ref().meta_tensor();
  std::string text;
  // The same text is built from the node's descriptor, so it can be compared directly with
  // value_text of the evaluated value.
  for (const auto& d : meta.sizes()) text += (text.empty() ? "" : "x") + std::to_string(d.size());
  return text + " " + ml::orderName(meta.order()) + " " + ml::dataTypeName(meta.data_type()) + " " +
         ml::colorFormatName(meta.color_format()) + " " + ml::valueRangeName(meta.normalization().norm()) + " " +
         ml::deviceName(meta.device());
}

TEST(FilterNodeRuns, EveryNodeIsDescribedAsItsValueAndHashesAsInTheSlimBuild) {
  const FilterInputs in;
  // With the default inputs only the hashes are checked, against the values filter_node_cases
  // expects.
  for (const auto& c : kesto::testing::filter_node_cases(in)) {
    EXPECT_TRUE(c.expected_hash() == c.build()->hash()) << c.what;
  }
  // Inputs described exactly as they are (RandOp describes no colour).
  FilterInputs exact;
  // Every held input is tagged ZERO_TO_ONE, so the only difference between cases is order and
  // colour format.
  const auto held = [](at::Tensor t, ml::OrderEnum order, ml::ColorFormatEnum format) {
    return std::make_shared<ops::BaseOp>(input(std::move(t), order, format, ml::ZERO_TO_ONE));
  };
  exact.image = held(at::rand({1, 3, 6, 8}), ml::BCHW, ml::RGB);
  exact.argb = held(at::rand({1, 4, 6, 8}), ml::BCHW, ml::ARGB);
  exact.field = held(at::rand({1, 2, 6, 8}), ml::BCHW, ml::ARBITRARY_CHANNELS);
  exact.sequence = held(at::rand({9, 3, 2}), ml::HWC, ml::ARBITRARY_CHANNELS);
  for (const auto& c : kesto::testing::filter_node_cases(exact)) {
    const auto node = c.build();
    EXPECT_TRUE(c.expected_hash() == node->hash()) << c.what;
    // Each node's description must name the sizes, order, type, colour, range and device that its
    // run really produces.
    EXPECT_EQ(description_text(*node), value_text(evaluate(node))) << c.what;
  }
  // And on inputs in other orders and types.
  const std::vector<std::function<std::shared_ptr<kesto::BaseNodeOp>()>> more = {
      [] { return kesto::InterpolateOp::make<0>(input(at::rand({481, 641, 3}), ml::HWC, ml::RGB, ml::ZERO_TO_ONE), 0.5, ml::INTERP_AREA, false, false); },
      [] { return kesto::Interpolate2DOp::make<0>(input(at::rand({48, 64, 3}), ml::HWC, ml::BGR, ml::ZERO_TO_255), 24, 32, ml::INTERP_BILINEAR, false, true); },
      [] { return kesto::ColorizeOp::make<0>(input(at::randint(0, 255, {1, 5, 7}).to(at::kByte), ml::BHW, ml::R, ml::ZERO_TO_255), 9); },
      [] { return kesto::VectorBlurForward::make<0>(input(at::rand({1, 3, 5, 6}).to(at::kDouble), ml::BCHW, ml::LAB, ml::UNKNOWN_VALUE_RANGE), input(at::rand({1, 2, 5, 6}), ml::BCHW, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE), 2, 0, 1.0, 0.5); },
      [] { return kesto::LutCubeOp::make<0>(1); },
      [] { return kesto::AlphaOverOp::make<0>(input(at::rand({5, 6, 3}), ml::HWC, ml::RGB, ml::ZERO_TO_ONE), input(at::rand({5, 6, 4}), ml::HWC, ml::ARGB, ml::ZERO_TO_ONE)); },
  };
  for (std::size_t i = 0; i < more.size(); ++i) {
    const auto node = more[i]();
    EXPECT_EQ(description_text(*node), value_text(evaluate(node))) << i;
  }
}

TEST(FilterNodeRuns, Resampling) {
  kesto::Logging::CaptureLog capture;
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::debug);
  const at::Tensor hwc = at::rand({480, 640, 3});
  const KestoTensor half = evaluate(ops::Interpolate2DOp(std::make_shared<ops::BaseOp>(input(hwc, ml::HWC, ml::RGB, ml::ZERO_TO_255)), 240, 320, ml::INTERP_BILINEAR, false, false).get_node());
  EXPECT_EQ(value_text(half), "240x320x3 HWC FLOAT_32 RGB ZERO_TO_255 CPU");
  // The HWC input must equal ATen's bilinear resize of its CHW view, turned back to HWC, so the
  // order is restored after resizing.
  EXPECT_TRUE(at::allclose(half.tensor, at::upsample_bilinear2d(hwc.permute({2, 0, 1}).unsqueeze(0), {240, 320}, false, {}, {})[0].permute({1, 2, 0})));
  // 481 * 0.5 and 641 * 0.5 truncate to 240 and 320.
  const KestoTensor scaled = evaluate(kesto::InterpolateOp::make<0>(input(at::rand({1, 3, 481, 641}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), 0.5, ml::INTERP_BICUBIC, false, true));
  EXPECT_EQ(value_text(scaled), "1x3x240x320 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU");
  EXPECT_TRUE(capture.contains("antialias (1, 3, 481, 641, )"));
  const auto refused = [](int mode) {
    return outcome([mode] {
      evaluate(kesto::Interpolate2DOp::make<0>(input(at::rand({1, 3, 4, 4}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), 2, 2, ml::Interpolation(mode), false, false));
      return std::string("ran");
    });
  };
  // Mode 6 draws the pil bicubic refusal and 7 the unknown-mode refusal, both inside a node run.
  EXPECT_NE(refused(6).find("do not use pil bicubic anymore"), std::string::npos);
  EXPECT_NE(refused(7).find("unknown interpolation mode 7"), std::string::npos);

  const at::Tensor values = at::tensor({0.0f, 0.5f, 1.0f}).view({1, 1, 1, 3});
  const KestoTensor signed_range = evaluate(kesto::NormalizeMinusOneOneOp::make<0>(input(values, ml::BCHW, ml::R, ml::ZERO_TO_ONE)));
  // The values map as 2x - 1: 0, 0.5 and 1 become -1, 0 and 1.
  EXPECT_TRUE(at::equal(signed_range.tensor, at::tensor({-1.0f, 0.0f, 1.0f}).view({1, 1, 1, 3})));
  EXPECT_EQ(signed_range.value_range, ml::ZERO_TO_ONE);

  const at::Tensor pixel = at::tensor({1.0f, 0.485f, 0.456f, 0.406f}).view({1, 4, 1, 1});
  const KestoTensor imagenet = evaluate(ops::NormalizeImagenetOp(std::make_shared<ops::BaseOp>(input(pixel, ml::BCHW, ml::ARGB, ml::ZERO_TO_ONE))).get_node());
  // The colour channels equal the well-known ImageNet means, so they become 0, and the alpha in
  // front is kept at 1.
  EXPECT_TRUE(at::allclose(imagenet.tensor, at::tensor({1.0f, 0.0f, 0.0f, 0.0f}).view({1, 4, 1, 1}), 1e-6, 1e-6));
  EXPECT_EQ(imagenet.value_range, ml::IMAGENET);
  // Input tagged ZERO_TO_255 is refused, and the refusal is logged as an error.
  const auto wrong_range = failureOf([&] { evaluate(kesto::NormalizeImagenetOp::make<0>(input(pixel, ml::BCHW, ml::ARGB, ml::ZERO_TO_255))); });
  EXPECT_TRUE(capture.contains("err: cannot convert to imagenet format"));
  EXPECT_NE(wrong_range.kind, "none");

  const at::Tensor premultiplied = at::tensor({0.5f, 0.25f, 0.5f, 0.1f, 0.0f, 0.3f, 0.3f, 0.3f}).view({2, 4, 1, 1});
  const KestoTensor straight = evaluate(ops::UnpremulOp(std::make_shared<ops::BaseOp>(input(premultiplied, ml::BCHW, ml::ARGB, ml::ZERO_TO_ONE))).get_node());
  // Colours are divided by alpha: alpha 0.5 turns (0.25, 0.5, 0.1) into (0.5, 1.0, 0.2). Alpha 0
  // gives zero colours instead of a division by zero.
  EXPECT_TRUE(at::allclose(straight.tensor, at::tensor({0.5f, 0.5f, 1.0f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f}).view({2, 4, 1, 1})));
}

TEST(FilterNodeRuns, ColorizeSolidColourAndLookupTable) {
  // Grey levels that are whole steps of 1/255 map exactly.
  const at::Tensor levels = at::arange(0, 256, 17).to(at::kFloat).div(255.0f).view({1, 1, 2, 8});
  const KestoTensor coloured = evaluate(ops::ColorizeOp(std::make_shared<ops::BaseOp>(input(levels, ml::BCHW, ml::R, ml::ZERO_TO_ONE)), 2).get_node());
  cv::Mat grey(2, 8, CV_8UC1);
  for (int i = 0; i < 16; ++i) grey.at<uint8_t>(i / 8, i % 8) = static_cast<uint8_t>(i * 17);
  cv::Mat mapped;
  // OpenCV gets the same map number the node was given, and its output is turned from BGR to RGB
  // and scaled to 0..1 for the comparison.
  cv::applyColorMap(grey, mapped, 2);
  cv::cvtColor(mapped, mapped, cv::COLOR_BGR2RGB);
  const at::Tensor want = ml::cvMatToTensor(mapped, ml::RGB).tensor.to(at::kFloat) / 255.0f;
  EXPECT_TRUE(at::allclose(coloured.tensor, want, 1e-6, 1e-6));
  EXPECT_EQ(value_text(coloured), "1x3x2x8 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU");

  // Width 4 and height 2 give a 1x3x2x4 image whose red channel is 255 and the other two are 0.
  const KestoTensor red = evaluate(ops::CVMatFromRGBOp(4, 2, 255, 0, 0).get_node());
  EXPECT_EQ(value_text(red), "1x3x2x4 BCHW FLOAT_32 RGB ZERO_TO_255 CPU");
  EXPECT_TRUE(at::equal(red.tensor[0][0], at::full({2, 4}, 255.0f)));
  EXPECT_TRUE(at::equal(red.tensor[0].slice(0, 1), at::zeros({2, 2, 4})));

  EXPECT_TRUE(at::equal(evaluate(ops::LutCubeOp(4).get_node()).tensor, ml::identityLutCube(4).tensor));
}

TEST(FilterNodeRuns, MotionBlurAndSmoothing) {
  const at::Tensor image = at::rand({1, 3, 6, 7});
  const auto img = input(image, ml::BCHW, ml::RGB, ml::ZERO_TO_255);
  const auto still = input(at::zeros({1, 2, 6, 7}), ml::BCHW, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  for (int samples : {0, 1, 3}) {
    // A zero field leaves the image unchanged for every sample count, and the ZERO_TO_255 tag is
    // kept.
    const KestoTensor same = evaluate(kesto::VectorBlurForward::make<0>(img, still, samples, 4, 1.0, 0.5));
    EXPECT_TRUE(at::allclose(same.tensor, image)) << samples;
    EXPECT_EQ(same.value_range, ml::ZERO_TO_255);
  }
  // Vectors are spread over [-2, 2), so splats move up to two pixels either way.
  const at::Tensor field = at::rand({1, 2, 6, 7}) * 4 - 2;
  const auto moving = input(field, ml::BCHW, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  const KestoTensor blurred = evaluate(kesto::VectorBlurForward::make<0>(img, moving, 3, 0, 0.5, 0.5));
  // The node must give the same result as calling vectorBlurForward directly with identical
  // arguments.
  EXPECT_TRUE(at::allclose(blurred.tensor, ml::vectorBlurForward(KestoTensor(image, ml::BCHW, ml::RGB, ml::ZERO_TO_255), KestoTensor(field, ml::BCHW, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE), 3, 0, 0.5, 0.5).tensor));

  const at::Tensor track = at::rand({10, 2, 2});
  const KestoTensor smoothed = evaluate(kesto::Smooth1D2ChannelsOp::make<0>(input(track, ml::HWC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE), 5));
  EXPECT_TRUE(at::allclose(smoothed.tensor, ml::smooth1D2Channels(KestoTensor(track, ml::HWC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE), 5).tensor));
  // Width 1 passes the track through unchanged.
  const KestoTensor passed = evaluate(kesto::Smooth1D2ChannelsOp::make<0>(input(track, ml::HWC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE), 1));
  EXPECT_TRUE(at::allclose(passed.tensor, track));
}

TEST(FilterNodeRuns, DilationMatchesOpenCv) {
  cv::Mat image(9, 11, CV_32FC1);
  cv::randu(image, 0.0f, 1.0f);
  const at::Tensor t = ml::cvMatToTensor(image, ml::R).tensor;
  for (int size : {2, 3, 4, 5, -2, -3, -4}) {
    const int d = std::abs(size);
    // d is the window side and e its anchor: for d = 2, e = 0; for d = 5, e = 2. Positive sizes
    // dilate and negative ones erode, both with replicated borders.
    const int e = (d - 1) / 2;
    cv::Mat want;
    const cv::Mat window = cv::Mat::ones(d, d, CV_8U);
    if (size > 0) cv::dilate(image, want, window, cv::Point(e, e), 1, cv::BORDER_REPLICATE);
    else cv::erode(image, want, window, cv::Point(e, e), 1, cv::BORDER_REPLICATE);
    const KestoTensor got = evaluate(ops::DilateOp(std::make_shared<ops::BaseOp>(input(t, ml::BCHW, ml::R, ml::ZERO_TO_ONE)), size).get_node());
    EXPECT_TRUE(at::equal(got.tensor, ml::cvMatToTensor(want, ml::R).tensor)) << size;
  }
  // Sizes 0 and +-1 hand the input's own tensor on.
  for (int size : {0, 1, -1}) {
    const auto source = input(t, ml::BCHW, ml::R, ml::ZERO_TO_ONE);
    // The node hands on the very same storage, not a copy.
    EXPECT_EQ(evaluate(kesto::DilateOp::make<0>(source, size)).tensor.data_ptr(), t.data_ptr()) << size;
  }
  // One bright pixel grows into a 2 x 2 square up and to the left.
  at::Tensor dot = at::zeros({1, 1, 5, 5});
  dot[0][0][2][2] = 1.0f;
  at::Tensor square = at::zeros({1, 1, 5, 5});
  square.slice(2, 1, 3).slice(3, 1, 3).fill_(1.0f);
  // With a 2x2 window anchored at (0, 0), each output takes the maximum of itself and the pixels
  // one step down and to the right. So rows 1 to 2 and columns 1 to 2 pick up the bright pixel at
  // (2, 2).
  EXPECT_TRUE(at::equal(evaluate(kesto::DilateOp::make<0>(input(dot, ml::BCHW, ml::R, ml::ZERO_TO_ONE), 2)).tensor, square));
  // Gradient recording is back on after a run and after a failed run.
  at::AutoGradMode recording(true);
  // Grad mode must still be on after a successful run and after a failed one, since the node
  // changes it while running.
  evaluate(kesto::DilateOp::make<0>(input(dot, ml::BCHW, ml::R, ml::ZERO_TO_ONE), 3));
  EXPECT_TRUE(at::GradMode::is_enabled());
  // A one-dimensional tensor tagged C is refused.
  EXPECT_NE(failureOf([&] { evaluate(kesto::DilateOp::make<0>(input(at::zeros({5}), ml::C, ml::R, ml::ZERO_TO_ONE), 3)); }).kind, "none");
  EXPECT_TRUE(at::GradMode::is_enabled());
}

TEST(FilterNodeRuns, GaussianBlurSizes) {
  const at::Tensor image = at::rand({1, 3, 12, 10});
  const auto blur = [&](int size) {
    return evaluate(kesto::GaussianBlurOp::make<0>(input(image, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), size)).tensor;
  };
  // Even sizes are raised to the next odd one: 4 blurs as 5 and 6 as 7.
  EXPECT_TRUE(at::equal(blur(4), blur(5)));
  EXPECT_TRUE(at::allclose(blur(6), ml::gaussianBlur(KestoTensor(image, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), 7).tensor));
  // Zero, one and small negatives down to -3 return the image unchanged, while -4 fails.
  for (int size : {0, 1, -1, -2, -3}) EXPECT_TRUE(at::allclose(blur(size), image)) << size;
  EXPECT_NE(failureOf([&] { blur(-4); }).kind, "none");
}

TEST(FilterNodeRuns, AlphaOver) {
  const at::Tensor canvas = at::rand({1, 3, 4, 5});
  const at::Tensor colour = at::rand({1, 3, 4, 5});
  const auto over = [&](float alpha, ml::ValueRangeEnum canvas_range = ml::ZERO_TO_ONE) {
    // Alpha is put in front of the colour channels, giving the ARGB layout the node reads.
    const at::Tensor argb = at::cat({at::full({1, 1, 4, 5}, alpha), colour}, 1);
    return evaluate(ops::AlphaOverOp(std::make_shared<ops::BaseOp>(input(canvas, ml::BCHW, ml::RGB, canvas_range)),
                                     std::make_shared<ops::BaseOp>(input(argb, ml::BCHW, ml::ARGB, ml::ZERO_TO_ONE))).get_node());
  };
  // Full alpha returns the colour, zero alpha returns the canvas, and 0.5 returns their mean,
  // consistent with alpha * colour + (1 - alpha) * canvas.
  EXPECT_TRUE(at::allclose(over(1.0f).tensor, colour));
  EXPECT_TRUE(at::allclose(over(0.0f).tensor, canvas));
  EXPECT_TRUE(at::allclose(over(0.5f).tensor, (canvas + colour) / 2));
  // The result keeps the canvas's value range tag.
  EXPECT_EQ(over(0.5f, ml::MINUS_ONE_TO_ONE).value_range, ml::MINUS_ONE_TO_ONE);
  // An RGB second input with no alpha channel is laid over as if fully opaque.
  const KestoTensor opaque = evaluate(kesto::AlphaOverOp::make<0>(input(canvas, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), input(colour, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE)));
  EXPECT_TRUE(at::allclose(opaque.tensor, colour));
  // A BGR second input is refused, and the message chain names both conversion failures.
  EXPECT_NE(outcome([&] {
              evaluate(kesto::AlphaOverOp::make<0>(input(canvas, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), input(colour, ml::BCHW, ml::BGR, ml::ZERO_TO_ONE)));
              return std::string("ran");
            }).find("/ 4 can't convert BGR to A / 4 can't convert format"),
            std::string::npos);
}

}  // namespace
