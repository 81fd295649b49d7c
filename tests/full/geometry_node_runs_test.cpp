// Geometry, point, feature, drawing, canvas and prediction normalisation
// nodes evaluated: what each run computes, that the descriptions match the
// values, and that the slim build's hashes hold here too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "computation_graph/nodes/creation_nodes.h"
#include "failure.h"
#include "geometry_node_cases.h"
#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/layout.h"
#include "ml_core/progress.h"

namespace kesto::testing {

// A graph input holding a given tensor, described as it is.
class HeldTensorNode final : public Node<HeldTensorNode, model_graph_nodes::NoneOp> {
 public:
  // The tensor that run returns unchanged on every evaluation.
  ml_core::KestoTensor held;
  void init_element_options() {}
  // Status 0 with the held value, the status that evaluate expects.
  NodeRunResult run() override { return {0, held}; }

  // Builds a graph input whose meta descriptor copies the tensor's sizes, order, data type, colour
  // format and value range. The enums are converted to their message types by value, so the
  // description matches what run returns.
  static std::shared_ptr<HeldTensorNode> of(const ml_core::KestoTensor& t) {
    // Counts nodes made in this process so each gets its own hash, 1001, 1002 and so on. Different
    // held tensors therefore never share a hash.
    static int made = 0;
    auto node = make<0>();
    node->held = t;
    auto* meta = node->mutable_meta_tensor();
    set_descriptor_sizes(*meta, std::vector<int64_t>(t.tensor.sizes().begin(), t.tensor.sizes().end()));
    meta->set_order(static_cast<basic_types::OrderMessage>(t.order));
    meta->set_data_type(static_cast<basic_types::DataTypeMessage>(t.get_type()));
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(t.color_format));
    meta->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(t.value_range));
    ml_core::KestoHash h;
    h.h0 = static_cast<uint64_t>(++made) + 1000;
    node->set_hash(h);
    return node;
  }
};

}  // namespace kesto::testing

namespace {

using kesto::NodePtr;
using kesto::ml_core::KestoTensor;
using kesto::testing::failureOf;
using kesto::testing::HeldTensorNode;
namespace ml = kesto::ml_core;

// Evaluates the graph from `root` and returns its tensor. A non-zero status is recorded as a test
// failure, but the value is still read.
KestoTensor evaluate(const std::shared_ptr<kesto::BaseNodeOp>& root) {
  kesto::computation_graph::GraphEvaluatorImpl evaluator(std::dynamic_pointer_cast<kesto::NodeOp>(root), false);
  const auto result = evaluator.evaluate_graph(nullptr);
  EXPECT_EQ(result.status, 0);
  return result.value.get_tensor();
}

// Shorthand for a held input node made from a bare tensor and its layout tags.
NodePtr held(at::Tensor t, ml::OrderEnum order, ml::ColorFormatEnum format, ml::ValueRangeEnum range) {
  return HeldTensorNode::of(KestoTensor(std::move(t), order, format, range));
}

// Formats a value as "1x3x24x32 BCHW FLOAT_32 RGB ZERO_TO_ONE", with sizes joined by x and then
// order, type, colour format and range.
std::string value_text(const KestoTensor& t) {
  std::string text;
  for (int64_t s : t.tensor.sizes()) text += (text.empty() ? "" : "x") + std::to_string(s);
  return text + " " + ml::orderName(t.order) + " " + ml::dataTypeName(t.get_type()) + " " +
         ml::colorFormatName(t.color_format) + " " + ml::valueRangeName(t.value_range);
}
// Formats a node's meta descriptor the same way as value_text, so a description and a value
// compare as plain strings.
std::string description_text(const kesto::BaseNodeOp& node) {
  const auto& meta = node.element_options_ref().meta_tensor();
  std::string text;
  for (const auto& d : meta.sizes()) text += (text.empty() ? "" : "x") + std::to_string(d.size());
  return text + " " + ml::orderName(meta.order()) + " " + ml::dataTypeName(meta.data_type()) + " " +
         ml::colorFormatName(meta.color_format()) + " " + ml::valueRangeName(meta.normalization().norm());
}

TEST(GeometryNodeRuns, HashesAsInTheSlimBuildAndDescribedAsTheirValues) {
  const kesto::testing::GeometryInputs in;
  for (const auto& c : kesto::testing::geometry_node_cases(in)) {
    // Each shared case builds its node and compares the node's hash with the case's expected hash.
    EXPECT_TRUE(c.expected_hash() == c.build()->hash()) << c.what;
  }
  const NodePtr image = held(at::rand({1, 3, 24, 32}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE);
  const NodePtr argb = held(at::randint(0, 255, {1, 4, 6, 8}).to(at::kByte), ml::BCHW, ml::ARGB, ml::ZERO_TO_255);
  const NodePtr points = held(at::rand({6, 2}) * 20, ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  const NodePtr boxes = held(at::tensor({2.f, 2.f, 9.f, 9.f}).view({1, 4}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  const std::vector<std::shared_ptr<kesto::BaseNodeOp>> nodes = {
      kesto::WriteTextOp::make<0>(std::string("hello"), 200, 120),
      kesto::PasteIntoCanvasOP::make<0>(argb, 2, 3, 8, 11, 16, 12),
      kesto::NormPredOp::make<0>(argb),
      kesto::NormPredOp::make<1>(image, 0.0, 1.0, -1.0, 1.0),
      kesto::JitterOp::make<0>(image, 1, 2, 4, ml::PAD_REFLECT, true, ml::INTERP_BILINEAR),
      kesto::DrawPointsOp::make<0>(image, points, 32.0f, 24.0f, 2),
      kesto::DrawRectanglesOp::make<0>(image, boxes, 1, 2, 3, 1),
      kesto::KeypointsOnImageOp::make<0>(image, 100),
  };
  // For each node type, the description made before the run must equal the value the run produces.
  for (const auto& node : nodes) EXPECT_EQ(description_text(*node), value_text(evaluate(node))) << node->get_op_name();
}

TEST(GeometryNodeRuns, PasteIntoCanvas) {
  const at::Tensor pixels = at::rand({1, 4, 4, 6});
  const NodePtr image = held(pixels, ml::BCHW, ml::ARGB, ml::ZERO_TO_ONE);
  using at::indexing::Slice;
  // Inside: zeros around the image.
  const KestoTensor inside = evaluate(kesto::PasteIntoCanvasOP::make<0>(image, 2, 3, 6, 9, 12, 8));
  EXPECT_EQ(value_text(inside), "1x4x8x12 BCHW FLOAT_32 ARGB ZERO_TO_ONE");
  EXPECT_TRUE(at::equal(inside.tensor.index({Slice(), Slice(), Slice(2, 6), Slice(3, 9)}), pixels));
  EXPECT_NEAR(inside.tensor.sum().item<float>(), pixels.sum().item<float>(), 1e-3);
  // Starting before the canvas: cut on that side.
  const KestoTensor cut = evaluate(kesto::PasteIntoCanvasOP::make<0>(image, -1, -2, 3, 4, 12, 8));
  EXPECT_EQ(value_text(cut), "1x4x8x12 BCHW FLOAT_32 ARGB ZERO_TO_ONE");
  EXPECT_TRUE(at::equal(cut.tensor.index({Slice(), Slice(), Slice(0, 3), Slice(0, 4)}),
                        pixels.index({Slice(), Slice(), Slice(1, 4), Slice(2, 6)})));
  // Running past the right edge: moved left, not cut.
  const KestoTensor moved = evaluate(kesto::PasteIntoCanvasOP::make<0>(image, 0, 10, 4, 16, 12, 4));
  EXPECT_EQ(value_text(moved), "1x4x4x12 BCHW FLOAT_32 ARGB ZERO_TO_ONE");
  EXPECT_TRUE(at::equal(moved.tensor.index({Slice(), Slice(), Slice(), Slice(6, 12)}), pixels));
  // 0..255 input comes out in 0..1.
  const KestoTensor bytes = evaluate(kesto::PasteIntoCanvasOP::make<0>(
      held(at::full({1, 4, 2, 2}, 255, at::kByte), ml::BCHW, ml::ARGB, ml::ZERO_TO_255), 0, 0, 2, 2, 3, 3));
  EXPECT_EQ(value_text(bytes), "1x4x3x3 BCHW FLOAT_32 ARGB ZERO_TO_ONE");
  EXPECT_TRUE(at::equal(bytes.tensor.index({Slice(), Slice(), Slice(0, 2), Slice(0, 2)}), at::ones({1, 4, 2, 2})));
}

TEST(GeometryNodeRuns, NormalisePredictions) {
  const NodePtr values = held(at::tensor({2.f, 6.f, 10.f}).view({1, 3}), ml::BC, ml::ARBITRARY_CHANNELS, ml::ZERO_TO_255);
  // With no bounds, the input's own minimum and maximum are used, so 2, 6, 10 map to 0, 0.5, 1.
  const KestoTensor own = evaluate(kesto::NormPredOp::make<0>(values));
  EXPECT_TRUE(at::allclose(own.tensor, at::tensor({0.f, 0.5f, 1.f}).view({1, 3})));
  EXPECT_EQ(own.value_range, ml::ZERO_TO_ONE);
  const KestoTensor unit = evaluate(kesto::NormPredOp::make<1>(values, 0.0, 255.0, 0.0, 1.0));
  EXPECT_TRUE(at::allclose(unit.tensor, at::tensor({2.f, 6.f, 10.f}).view({1, 3}) / 255));
  EXPECT_EQ(unit.value_range, ml::ZERO_TO_ONE);
  // Mapping 0..255 onto -1..1 gives v / 127.5 - 1; the expected range tag here is ZERO_TO_255.
  const KestoTensor symmetric = evaluate(kesto::NormPredOp::make<1>(values, 0.0, 255.0, -1.0, 1.0));
  EXPECT_TRUE(at::allclose(symmetric.tensor, at::tensor({2.f, 6.f, 10.f}).view({1, 3}) / 127.5 - 1));
  EXPECT_EQ(symmetric.value_range, ml::ZERO_TO_255);
  const auto number = [](double v) { return kesto::FromNumberOp::make<0>(v, ml::CPU); };
  // The same 2..10 to 0..1 mapping with every bound given as a number node; make<3> and make<4>
  // mix nodes and plain numbers.
  const KestoTensor by_nodes = evaluate(kesto::NormPredOp::make<2>(values, number(2), number(10), number(0), number(1)));
  EXPECT_TRUE(at::allclose(by_nodes.tensor, own.tensor));
  EXPECT_EQ(by_nodes.value_range, ml::ZERO_TO_255);
  EXPECT_TRUE(at::allclose(evaluate(kesto::NormPredOp::make<3>(values, number(2), number(10), 0.0, 1.0)).tensor, own.tensor));
  // 2..10 mapped onto 1..3 gives 2 to 1, 6 to 2 and 10 to 3.
  EXPECT_TRUE(at::allclose(evaluate(kesto::NormPredOp::make<4>(values, 2.0, 10.0, number(1), number(3))).tensor,
                           at::tensor({1.f, 2.f, 3.f}).view({1, 3})));
  // A constant input spans nothing: zeros, not NaN.
  const KestoTensor flat = evaluate(kesto::NormPredOp::make<0>(held(at::full({1, 4}, 7.0f), ml::BC, ml::ARBITRARY_CHANNELS, ml::ZERO_TO_255)));
  EXPECT_TRUE(at::equal(flat.tensor, at::zeros({1, 4})));
  EXPECT_EQ(flat.value_range, ml::ZERO_TO_ONE);
  // With both source bounds at 3, every value goes to the target low end, -1.
  const KestoTensor flat_numbers = evaluate(kesto::NormPredOp::make<1>(values, 3.0, 3.0, -1.0, 1.0));
  EXPECT_TRUE(at::equal(flat_numbers.tensor, at::full({1, 3}, -1.0f)));
}

TEST(GeometryNodeRuns, PointsJitterAndDrawingRefusals) {
  // Triangulation needs four points at least.
  const NodePtr three = held(at::rand({3, 2}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  kesto::computation_graph::GraphEvaluatorImpl evaluator(
      std::dynamic_pointer_cast<kesto::NodeOp>(kesto::TriangulatePointsOp::make<0>(three)), false);
  try {
    evaluator.evaluate_graph(nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const ml::MessageToUserException& e) {
    EXPECT_STREQ(e.message, "Not enough reference points.");
  }
  const NodePtr square = held(at::tensor({0., 0., 10., 0., 10., 10., 0., 10., 5., 5.}).view({5, 2}), ml::BC,
                              ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  EXPECT_EQ(evaluate(kesto::TriangulatePointsOp::make<0>(square)).tensor.sizes(), (at::IntArrayRef{4, 3}));
  const NodePtr flat_list = held(at::rand({10}), ml::C, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  EXPECT_EQ(failureOf([&] { evaluate(kesto::TriangulatePointsOp::make<0>(flat_list)); }).kind, "invalid_argument");

  // Jitter then dejitter through nodes: 100 x 100 at (3, 7) of 10.
  const at::Tensor pixels = at::rand({1, 3, 100, 100});
  const NodePtr image = held(pixels, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE);
  // The 100 x 100 image is padded to 110 x 110 and sits 7 rows down and 3 columns right.
  const auto jitter = kesto::JitterOp::make<0>(image, 3, 7, 10, ml::PAD_CONSTANT, false, ml::INTERP_BILINEAR);
  const KestoTensor shifted = evaluate(jitter);
  EXPECT_EQ(shifted.tensor.sizes(), (at::IntArrayRef{1, 3, 110, 110}));
  EXPECT_TRUE(at::equal(shifted.tensor.index({0, at::indexing::Slice(), at::indexing::Slice(7, 107), at::indexing::Slice(3, 103)}), pixels[0]));
  EXPECT_TRUE(at::equal(evaluate(kesto::DejitterOp::make<0>(jitter, 3, 7, 10)).tensor, pixels));
  // Dejitter refuses an extension equal to the image side (100) and an offset past the extension
  // (11 > 10).
  EXPECT_EQ(failureOf([&] { evaluate(kesto::DejitterOp::make<0>(image, 0, 0, 100)); }).kind, "invalid_argument");
  EXPECT_EQ(failureOf([&] { evaluate(kesto::DejitterOp::make<0>(image, 11, 0, 10)); }).kind, "invalid_argument");

  // Downscale 0 would divide by zero.
  const NodePtr points = held(at::rand({4, 2}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  EXPECT_EQ(failureOf([&] { evaluate(kesto::DrawPointsOp::make<0>(image, points, 1.0f, 1.0f, 0)); }).kind, "invalid_argument");
  // A width of 0.5 is refused as well.
  EXPECT_EQ(failureOf([&] { evaluate(kesto::DrawPointsOp::make<0>(image, points, 0.5f, 1.0f, 1)); }).kind, "invalid_argument");
}

TEST(GeometryNodeRuns, KeypointMarkers) {
  const NodePtr bytes = held(at::zeros({1, 3, 60, 80}, at::kByte), ml::BCHW, ml::RGB, ml::ZERO_TO_255);
  const NodePtr keypoints = held(at::tensor({40.f, 30.f}).view({1, 2}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  // Both upscale factors must give the same marker geometry in a FLOAT_32 0..1 result, even though
  // the input is bytes.
  for (int upscale : {1, 2}) {
    const KestoTensor marked = evaluate(kesto::DrawKeypointsOp::make<0>(bytes, keypoints, upscale));
    EXPECT_EQ(value_text(marked), "1x3x60x80 BCHW FLOAT_32 RGB ZERO_TO_ONE") << upscale;
    // A green cross about 20 pixels across at (40, 30).
    EXPECT_GT(marked.tensor[0][1][30][40].item<float>(), 0.5f) << upscale;
    EXPECT_GT(marked.tensor[0][1][30][47].item<float>(), 0.2f) << upscale;
    EXPECT_EQ(marked.tensor[0][1][30][55].item<float>(), 0.0f) << upscale;
    EXPECT_EQ(marked.tensor[0][0].abs().sum().item<float>(), 0.0f) << upscale;
  }
  const NodePtr bgr = held(at::zeros({1, 3, 10, 10}), ml::BCHW, ml::BGR, ml::ZERO_TO_ONE);
  // BGR input is refused with a general exception.
  const auto f = failureOf([&] { evaluate(kesto::DrawKeypointsOp::make<0>(bgr, keypoints, 1)); });
  EXPECT_EQ(f.kind, "exception");
}

}  // namespace
