// A node's description (sizes, element type, order, colour format) is what a
// host reads before evaluating; it must say what evaluation returns. One
// table of node constructions over inputs of several element types, orders
// and value ranges, each evaluated and compared with its description.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/filter_nodes.h"
#include "computation_graph/nodes/reduction_nodes.h"
#include "computation_graph/nodes/resampling_nodes.h"
#include "computation_graph/nodes/shape_nodes.h"
#include "computation_graph/nodes/unary_nodes.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/filter_ops.h"
#include "computation_graph/ops/geometry_ops.h"
#include "computation_graph/ops/full/cv_mat_ops.h"
#include "computation_graph/ops/host_road_ops.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"
#include "logsink/capture_sink.h"
#include "ml_core/raw_memory.h"

namespace {

namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
namespace cg = kesto::computation_graph;
using Handle = std::shared_ptr<ops::BaseOp>;
using kesto::NodePtr;
using ml::KestoIndex;
using ml::KestoTensor;
using ml::Slice;

// Forwards the arguments to the op's constructor and returns the op as a plain BaseOp handle. Rows
// for different op types can then share the one return type Row::build needs.
template <class Op, class... A>
Handle make(A&&... args) {
  return std::make_shared<Op>(std::forward<A>(args)...);
}

// Gives a node built through a node class's make<0> the same BaseOp handle the op constructors
// return, so those rows are described and evaluated the same way.
Handle wrap(const NodePtr& node) { return std::make_shared<ops::BaseOp>(node); }
// static_pointer_cast does no check: the handle's node must really be a GraphNode.
NodePtr node_of(const Handle& handle) { return std::static_pointer_cast<kesto::GraphNode>(handle->get_node()); }

// A block the node owns a copy of: small values that fit every element type.
Handle source(ml::DataTypeEnum type, ml::ColorFormatEnum format, ml::ValueRangeEnum range, ml::OrderEnum order,
              std::vector<int64_t> sizes) {
  // The element count is the product of the sizes. For example {1, 3, 4, 5} gives 60, and empty
  // sizes give 1.
  int64_t count = 1;
  for (int64_t size : sizes) count *= size;
  // arange 0..count-1 taken modulo 7 repeats 0..6, so every value fits even the narrowest element
  // type; it is then shaped to the requested sizes.
  at::Tensor values = at::arange(count, at::kFloat).remainder(7).view(sizes);
  // Floating types get 0/7..6/7, which stays inside 0..1 for sources described as ZERO_TO_ONE.
  if (type == ml::FLOAT_32 || type == ml::FLOAT_64 || type == ml::FLOAT_16) values = values / 7.0;
  // Booleans get only 0 and 1, so the cast below keeps both values.
  if (type == ml::KESTO_BOOL) values = values.remainder(2);
  // contiguous makes data_ptr cover the elements in row-major order, matching the sizes passed
  // with the pointer.
  const at::Tensor typed = ml::castElements(values, type).contiguous();
  auto memory = std::make_shared<kesto::RawMemoryObject>(typed.data_ptr(), type, format, sizes, order, range, ml::CPU,
                                                         std::nullopt, true);
  return make<ops::FromRawMemoryOp>(memory);
}

// Evaluates the graph whose root is this handle's node. A failed status is recorded by EXPECT_EQ,
// but the function still returns whatever tensor the result holds, and the caller's
// ASSERT_NO_THROW catches any throw from get_tensor.
KestoTensor value_of(const Handle& root) {
  cg::GraphEvaluatorImpl evaluator(std::dynamic_pointer_cast<kesto::NodeOp>(root->get_node()), false);
  const auto result = evaluator.evaluate_graph(nullptr);
  EXPECT_EQ(result.status, 0);
  return result.value.get_tensor();
}

// Renders sizes, element type, order and colour format in one string; for example sizes {1, 3, 4,
// 5} begin the text with "[1 3 4 5 ] ". Value range is not part of the string, so a row whose only
// mismatch is its range still passes.
std::string description_of(const Handle& node) {
  std::string text = "[";
  for (int64_t size : node->get_sizes()) text += std::to_string(size) + " ";
  return text + "] " + ml::dataTypeName(node->get_type()) + " " + ml::orderName(node->get_order()) + " " +
         ml::colorFormatName(node->get_color_format());
}

// Same format as the node overload, so EXPECT_EQ compares equal strings and a failure prints both
// descriptions side by side.
std::string description_of(const KestoTensor& value) {
  std::string text = "[";
  for (int64_t size : value.tensor.sizes()) text += std::to_string(size) + " ";
  return text + "] " + ml::dataTypeName(value.get_type()) + " " + ml::orderName(value.order) + " " +
         ml::colorFormatName(value.color_format);
}

// what labels failures through SCOPED_TRACE. build defers construction, so a constructor that
// throws is caught inside this row's ASSERT_NO_THROW rather than while the table is being built.
struct Row {
  std::string what;
  std::function<Handle()> build;
};

// Builds, evaluates and compares each row in turn. ASSERT_NO_THROW returns from this function, so
// one throwing row skips every row after it in the same test.
void expect_descriptions_match(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Handle node;
    ASSERT_NO_THROW(node = row.build());
    KestoTensor value;
    ASSERT_NO_THROW(value = value_of(node));
    EXPECT_EQ(description_of(node), description_of(value));
  }
}

// Each member is built when an Images is constructed, and each test makes its own const Images, so
// tests share no sources. The number of sizes always equals the dimensions of the stated order,
// e.g. BHWC with {1, 4, 5, 3}.
struct Images {
  Handle bytes = source(ml::KESTO_BYTE, ml::RGB, ml::ZERO_TO_255, ml::BCHW, {1, 3, 4, 5});
  Handle bytes_unknown = source(ml::KESTO_BYTE, ml::RGB, ml::UNKNOWN_VALUE_RANGE, ml::BCHW, {1, 3, 4, 5});
  Handle bytes_unit = source(ml::KESTO_BYTE, ml::RGB, ml::ZERO_TO_ONE, ml::BCHW, {1, 3, 4, 5});
  Handle ints = source(ml::INT_32, ml::RGB, ml::ZERO_TO_255, ml::BHWC, {1, 4, 5, 3});
  Handle shorts = source(ml::SHORT, ml::RGB, ml::ZERO_TO_32768, ml::HWC, {4, 5, 3});
  Handle floats = source(ml::FLOAT_32, ml::RGB, ml::ZERO_TO_ONE, ml::BCHW, {1, 3, 4, 5});
  Handle doubles = source(ml::FLOAT_64, ml::RGB, ml::ZERO_TO_ONE, ml::CHW, {3, 4, 5});
  Handle uv_bytes = source(ml::KESTO_BYTE, ml::UV, ml::ZERO_TO_255, ml::BCHW, {1, 2, 4, 5});
  Handle argb_bytes = source(ml::KESTO_BYTE, ml::ARGB, ml::ZERO_TO_255, ml::BCHW, {1, 4, 4, 5});
  Handle five_channels = source(ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::ZERO_TO_ONE, ml::BCHW, {1, 5, 4, 5});
  Handle two_channels = source(ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::ZERO_TO_ONE, ml::BCHW, {1, 2, 4, 5});
  Handle hwc_floats = source(ml::FLOAT_32, ml::RGB, ml::ZERO_TO_ONE, ml::HWC, {4, 5, 3});
  // One row of four numbers, used as the rectangle list for DrawRectangles.
  Handle box = source(ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE, ml::BC, {1, 4});
  Handle argb_floats = source(ml::FLOAT_32, ml::ARGB, ml::ZERO_TO_ONE, ml::BCHW, {1, 4, 4, 5});
  // Three rows of two numbers, used as the point list for DrawPointsOp.
  Handle points = source(ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE, ml::BC, {3, 2});
  Handle ints_as_floats = source(ml::FLOAT_32, ml::RGB, ml::ZERO_TO_ONE, ml::BHWC, {1, 4, 6, 3});
  Handle sequence = source(ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE, ml::CHW, {5, 1, 2});
  Handle field = source(ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE, ml::BCHW, {1, 2, 4, 5});
  Handle column = source(ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE, ml::BC, {2, 1});
  Handle int_column = source(ml::INT_32, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE, ml::BC, {2, 1});
};

// Builds 108 rows in all: each of the 6 inputs is mapped to each of the 6 value ranges (36 rows)
// and converted to each of the 11 colour formats (66 rows), plus 2 rows from the UV bytes and 4
// from the ARGB bytes.
TEST(DescriptionMatchesValue, ValueRangeAndColourConversions) {
  const Images in;
  std::vector<Row> rows;
  const ml::ValueRangeEnum ranges[] = {ml::ZERO_TO_ONE, ml::MINUS_ONE_TO_ONE, ml::IMAGENET, ml::ZERO_TO_255,
                                       ml::MINUS_0_5_TO_0_5, ml::ZERO_TO_32768};
  // Together these cover five element types and the orders BCHW, BHWC, HWC and CHW; bytes appear
  // with both a known and an unknown range.
  const std::pair<const char*, Handle> inputs[] = {{"bytes", in.bytes},         {"bytes of unknown range", in.bytes_unknown},
                                                   {"int32", in.ints},         {"16-bit", in.shorts},
                                                   {"float", in.floats},       {"double", in.doubles}};
  for (const auto& [name, input] : inputs) {
    for (const auto range : ranges) {
      // The lambda copies the handle into itself, so the row keeps its input alive independently
      // of the loop variable.
      rows.push_back({std::string("range of ") + name + " to " + ml::valueRangeName(range),
                      [input = input, range] { return make<ops::MapToRangeOp>(input, range); }});
    }
  }
  // RGB is last, so converting to the format the input already has is checked too.
  const ml::ColorFormatEnum targets[] = {ml::BGRA, ml::ARGB, ml::BGR, ml::BRG, ml::LAB, ml::XYZ,
                                         ml::YCBCR, ml::Y,    ml::R,   ml::A,   ml::RGB};
  for (const auto& [name, input] : inputs) {
    for (const auto target : targets) {
      rows.push_back({std::string("colour of ") + name + " to " + ml::colorFormatName(target),
                      [input = input, target] { return make<ops::ToColorOp>(input, target); }});
    }
  }
  // UV and ARGB inputs have 2 and 4 channels, so they get their own short target lists rather than
  // the full table. Capturing in by reference is valid because in outlives
  // expect_descriptions_match.
  for (const auto target : {ml::RGB, ml::ARGB}) {
    rows.push_back({std::string("UV bytes to ") + ml::colorFormatName(target),
                    [&in, target] { return make<ops::ToColorOp>(in.uv_bytes, target); }});
  }
  for (const auto target : {ml::BGRA, ml::RGB, ml::BGR, ml::A}) {
    rows.push_back({std::string("ARGB bytes to ") + ml::colorFormatName(target),
                    [&in, target] { return make<ops::ToColorOp>(in.argb_bytes, target); }});
  }
  expect_descriptions_match(rows);
}

// Concatenation mixing element types and value ranges, channel handling, neighbour expansion,
// slicing and views.
TEST(DescriptionMatchesValue, ShapeNodes) {
  const Images in;
  // Slice(0, 10, INT64_MAX) on the 3 channels of floats keeps only channel 0, and Slice(1, 10,
  // INT64_MAX - 5) keeps only channel 1, because the step passes the end at once. Slice(0, 3, 2)
  // keeps channels 0 and 2. The view row permutes floats to BHWC {1, 4, 5, 3} and views those 60
  // elements as {4, 15}.
  const std::vector<Row> rows = {
      {"cat of bytes after floats", [&] { return make<ops::CatOp>(std::vector<Handle>{in.floats, in.bytes}, 1); }},
      {"cat of floats after bytes", [&] { return make<ops::CatOp>(std::vector<Handle>{in.bytes, in.floats}, 1); }},
      {"cat of 0..255 bytes after 0..1 bytes",
       [&] { return make<ops::CatOp>(std::vector<Handle>{in.bytes_unit, in.bytes}, 3); }},
      {"unpremultiply five channels", [&] { return make<ops::UnpremulOp>(in.five_channels); }},
      {"unpremultiply two channels", [&] { return make<ops::UnpremulOp>(in.two_channels); }},
      {"unpremultiply bytes", [&] { return make<ops::UnpremulOp>(in.argb_bytes); }},
      {"neighbours of a column, 1", [&] { return make<ops::ExpandOneDimNeighboursOp>(in.column, 1); }},
      {"neighbours of a column, 3", [&] { return make<ops::ExpandOneDimNeighboursOp>(in.column, 3); }},
      {"neighbours of an int column, 0", [&] { return make<ops::ExpandOneDimNeighboursOp>(in.int_column, 0); }},
      {"slice with the largest step",
       [&] { return make<ops::IndexOp>(in.floats, std::vector<KestoIndex>{KestoIndex(Slice()), KestoIndex(Slice(0, 10, INT64_MAX))}); }},
      {"slice with a step near the largest",
       [&] { return make<ops::IndexOp>(in.floats, std::vector<KestoIndex>{KestoIndex(Slice()), KestoIndex(Slice(1, 10, INT64_MAX - 5))}); }},
      {"slice with a step of 2", [&] { return make<ops::IndexOp>(in.floats, std::vector<KestoIndex>{KestoIndex(Slice()), KestoIndex(Slice(0, 3, 2))}); }},
      {"rectangles on an HWC image",
       [&] { return make<ops::DrawRectangles>(in.hwc_floats, in.box, 255, 0, 0, 1); }},
      {"view of a permuted image", [&] { return make<ops::ViewOp>(make<ops::EnsureOrderOp>(in.floats, ml::BHWC), std::vector<int64_t>{4, 15}, ml::HW, ml::ARBITRARY_CHANNELS); }},
  };
  expect_descriptions_match(rows);
}

// Filtering, resampling, normalising, padding, drawing and host-copy nodes. The last rows build
// nodes directly through make<0> and wrap them.
TEST(DescriptionMatchesValue, ImageNodes) {
  const Images in;
  // The colorize row first slices floats down to one channel with Slice(0, 1). The three rows
  // without captures (lookup table, solid colour, text) have no input at all, so their whole
  // description comes from their arguments.
  const std::vector<Row> rows = {
      {"alpha over a byte canvas", [&] { return make<ops::AlphaOverOp>(in.bytes, in.argb_floats); }},
      {"blur of floats", [&] { return make<ops::GaussianBlurOp>(in.floats, 3); }},
      {"dilate of doubles", [&] { return make<ops::DilateOp>(make<ops::EnsureOrderOp>(in.doubles, ml::BCHW), 3); }},
      {"resize of HWC floats", [&] { return make<ops::Interpolate2DOp>(in.hwc_floats, 6, 7, ml::INTERP_BILINEAR, false, false); }},
      {"imagenet of floats", [&] { return make<ops::NormalizeImagenetOp>(in.floats); }},
      {"prediction of bytes onto 0..1", [&] { return make<ops::NormalizeToZeroOneOP>(in.bytes); }},
      {"prediction of ints, bounds given", [&] { return make<ops::NormalizeToZeroOneOP>(in.ints, 0.0, 255.0); }},
      {"pad of bytes", [&] { return make<ops::PadOp>(in.bytes, std::vector<int64_t>{1, 2, 0, 1}, ml::PAD_CONSTANT); }},
      {"repeat of ints", [&] { return make<ops::RepeatOp>(in.ints, std::vector<int64_t>{1, 2, 1, 1}, ml::RGB); }},
      {"flip of bytes", [&] { return make<ops::FlipOp>(in.bytes, 3); }},
      {"brackets of bytes", [&] { return make<ops::BracketsIndexOp>(in.bytes, 0); }},
      {"to INT_64", [&] { return make<ops::ToTypeOp>(in.bytes, ml::INT_64); }},
      {"host copy of bytes", [&] { return make<ops::PrepareForHostCopyOP>(in.bytes, ml::FLOAT_32, ml::BGR, ml::HWC, ml::ZERO_TO_ONE, ml::CPU); }},
      {"divisible by 4", [&] { return make<ops::MakeDivByNumberOp>(in.hwc_floats, 4); }},
      {"index put into bytes", [&] { return make<ops::IndexPutOp>(in.bytes, std::vector<KestoIndex>{KestoIndex(0)}, 2.5); }},
      {"colorize floats", [&] { return make<ops::ColorizeOp>(make<ops::IndexOp>(in.floats, std::vector<KestoIndex>{KestoIndex(Slice()), KestoIndex(Slice(0, 1))}), 2); }},
      {"lookup table of 3", [] { return make<ops::LutCubeOp>(3); }},
      {"solid colour", [] { return make<ops::CVMatFromRGBOp>(6, 4, 1, 2, 3); }},
      {"text", [] { return make<ops::WriteTextOp>("a", 30, 20); }},
      {"paste bytes", [&] { return make<ops::PasteIntoCanvasOP>(in.argb_bytes, 0, 0, 4, 5, 8, 6); }},
      {"points on floats", [&] { return make<ops::DrawPointsOp>(in.floats, in.points, 5.0f, 4.0f, 1); }},
      {"-1..1 of bytes", [&] { return wrap(kesto::NormalizeMinusOneOneOp::make<0>(node_of(in.bytes))); }},
      {"scaled BHWC floats", [&] { return wrap(kesto::InterpolateOp::make<0>(node_of(in.ints_as_floats), 0.5, ml::INTERP_BILINEAR, false, false)); }},
      {"mirrored left and right", [&] { return wrap(kesto::FlipLROp::make<0>(node_of(in.bytes))); }},
      {"clone of shorts", [&] { return wrap(kesto::CloneOp::make<0>(node_of(in.shorts))); }},
      {"smoothed sequence", [&] { return wrap(kesto::Smooth1D2ChannelsOp::make<0>(node_of(in.sequence), 3)); }},
      {"vector blur", [&] { return make<ops::VectorBlurForward>(in.floats, in.field, 2, 0, 1.0, 0.0); }},
  };
  expect_descriptions_match(rows);
}

// Creation ops, arithmetic with scalars and tensors of other element types, comparisons, and
// reductions with and without kept dimensions.
TEST(DescriptionMatchesValue, CreationArithmeticAndReductions) {
  const Images in;
  // The sum rows reduce dims 1 and 2 (sizes 3 and 4) of the BCHW floats, dim 3 (width 5) of the
  // bytes with the dimension kept, and the last dim (3 channels) of the BHWC ints. The description
  // must say which dimensions remain.
  const std::vector<Row> rows = {
      {"ones of bytes", [] { return make<ops::OnesOp>(std::vector<int64_t>{1, 2, 3}, ml::CHW, ml::CPU, ml::KESTO_BYTE, ml::RGB); }},
      {"rand of doubles", [] { return make<ops::RandOp>(std::vector<int64_t>{2, 3}, ml::HW, ml::CPU, ml::FLOAT_64, ml::R, 3); }},
      {"arange of ints", [] { return make<ops::ArangeOp>(-2, 5, ml::CPU, ml::INT_32); }},
      {"checkerboard of doubles", [] { return make<ops::CheckerboardOp>(40, 20, ml::CPU, ml::FLOAT_64); }},
      {"zeros of shorts", [] { return make<ops::ZerosOp>(std::vector<int64_t>{2, 2}, ml::HW, ml::CPU, ml::SHORT, ml::R); }},
      {"bytes plus a double", [&] { return make<ops::AddOp>(in.bytes, 0.5); }},
      {"bytes plus an int", [&] { return wrap(kesto::AddOp::make<3>(node_of(in.floats), 2)); }},
      {"bytes plus floats", [&] { return make<ops::AddOp>(in.bytes, in.floats); }},
      {"ints times bytes", [&] { return make<ops::MulOp>(in.ints, make<ops::EnsureOrderOp>(in.bytes, ml::BHWC)); }},
      {"bytes divided by 2", [&] { return make<ops::DivOp>(in.bytes, 2.0); }},
      {"bytes minus floats", [&] { return make<ops::SubOp>(in.bytes, in.floats); }},
      {"ints less or equal", [&] { return make<ops::LEOp>(in.ints, 3.0); }},
      {"bytes greater or equal", [&] { return make<ops::GEOp>(in.bytes, 3.0); }},
      {"sine of ints", [&] { return make<ops::SinOp>(in.ints); }},
      {"power of bytes", [&] { return make<ops::PowOp>(in.bytes, 0.5); }},
      {"one minus bytes", [&] { return make<ops::OneMinusOp>(in.bytes); }},
      {"fmod of ints", [&] { return make<ops::FModOp>(in.ints, 2.5); }},
      {"clamp of ints", [&] { return make<ops::ClampOp>(in.ints, 0.5, 3.0); }},
      {"abs of ints", [&] { return make<ops::AbsOp>(in.ints); }},
      {"max of floats", [&] { return make<ops::MaxOp>(in.floats); }},
      {"min of bytes", [&] { return make<ops::MinOp>(in.bytes); }},
      {"mean of floats", [&] { return wrap(kesto::MeanOp::make<0>(node_of(in.floats))); }},
      {"sum of floats over 1 and 2", [&] { return make<ops::SumOp>(in.floats, std::vector<int64_t>{1, 2}, false); }},
      {"sum of bytes over 3, kept", [&] { return make<ops::SumOp>(in.bytes, std::vector<int64_t>{3}, true); }},
      {"sum of ints over -1", [&] { return make<ops::SumOp>(in.ints, std::vector<int64_t>{-1}, false); }},
      {"norm of floats", [&] { return make<ops::NormOp>(in.floats); }},
      {"max in two byte images", [&] { return make<ops::MaxInTensorsOp>(in.bytes, in.floats); }},
  };
  expect_descriptions_match(rows);
}

}  // namespace

namespace {

// A node whose memory cannot be had ends its evaluation with an error status
// and a log line that says so; the host's process goes on.
TEST(NodeRuns, AllocationFailureIsAnErrorStatusWithItsCause) {
  // 4 TB of floats: a count the description holds, an allocation no machine here grants.
  const Handle huge = make<ops::OnesOp>(std::vector<int64_t>{int64_t{1} << 40}, ml::W, ml::CPU, ml::FLOAT_32, ml::R);
  // Installed before evaluation, so every line logged while the graph runs is collected.
  kesto::Logging::CaptureLog capture;
  cg::GraphEvaluatorImpl evaluator(std::dynamic_pointer_cast<kesto::NodeOp>(huge->get_node()), false);
  kesto::computation_graph::GraphResult result;
  // The failure must come back as a status rather than as an exception.
  ASSERT_NO_THROW(result = evaluator.evaluate_graph(nullptr));
  EXPECT_EQ(result.status, 1);
  bool told = false;
  // Looks for a single level-4 line that carries both phrases.
  for (const auto& line : capture.lines()) {
    told = told || (line.level == 4 && line.text.find("could not allocate its memory") != std::string::npos &&
                    line.text.find("can't allocate memory") != std::string::npos);
  }
  EXPECT_TRUE(told);
  // The same graph through the public evaluator.
  cg::GraphEvaluator again(huge);
  EXPECT_EQ(again.impl().evaluate_graph(nullptr).status, 1);
}

}  // namespace

namespace {

// An image matrix comes in with its channels interleaved, so its BCHW tensor
// is not laid out contiguously; the host cannot see that, and every view
// whose element count fits is given.
TEST(NodeRuns, ViewOfAnyLayoutWhoseCountFits) {
  // A 4 x 4 matrix of three interleaved float channels, 48 floats in all.
  cv::Mat mat(4, 4, CV_32FC3);
  // Fills the matrix with 0..47 in memory order.
  for (int i = 0; i < 4 * 4 * 3; ++i) mat.ptr<float>()[i] = static_cast<float>(i);
  const Handle image = make<ops::FromCVMatOp>(mat);
  // The contiguous copy gives reshape one well-defined element order to compare each view against.
  const at::Tensor expected = value_of(image).tensor.contiguous();
  // Every size list holds 48 elements. In {-1, 6} the -1 stands for 48 / 6 = 8.
  for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{4, 12}, std::vector<int64_t>{3, 16},
                                            std::vector<int64_t>{48}, std::vector<int64_t>{-1, 6}}) {
    const Handle view = make<ops::ViewOp>(image, sizes, ml::HW, ml::ARBITRARY_CHANNELS);
    KestoTensor value;
    // Only the rank labels a failure, and three of the four size lists have rank 2.
    ASSERT_NO_THROW(value = value_of(view)) << sizes.size();
    EXPECT_TRUE(at::equal(value.tensor, expected.reshape(sizes))) << sizes.size();
    // For {-1, 6} the tensor comes out as {8, 6}, so the description must have resolved the -1 to
    // 8 as well.
    EXPECT_EQ(view->get_sizes(), value.tensor.sizes().vec());
  }
}

}  // namespace
