// Runs of the creation, arithmetic, comparison and reduction nodes, evaluated
// through the engine and checked against the same computation done directly
// with the tensor library.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/reduction_nodes.h"
#include "computation_graph/nodes/unary_nodes.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "failure.h"
#include "mixed_node_graph.h"
#include "image/full/tensor_creation.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"

namespace {

using kesto::NodePtr;
using kesto::ml_core::KestoTensor;
using kesto::testing::failureOf;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
using Handle = std::shared_ptr<ops::BaseOp>;

// Builds an evaluator over the root and evaluates it with a null argument. A nonzero status is
// only a non-fatal expectation, so the tensor is still returned and the calling case goes on to
// its own checks. Exceptions are not caught here; the Failures test depends on them leaving this
// function.
KestoTensor evaluate(const Handle& root) {
  kesto::computation_graph::GraphEvaluator evaluator(root);
  const auto result = evaluator.impl().evaluate_graph(nullptr);
  EXPECT_EQ(result.status, 0);
  return result.value.get_tensor();
}

// handle_of and node_of convert between the op handles that evaluate takes and the graph nodes
// that the templated make<N> factories take and return. Nodes built either way can then be mixed
// in one case.
Handle handle_of(const NodePtr& node) { return std::make_shared<ops::BaseOp>(node); }
NodePtr node_of(const Handle& handle) { return std::static_pointer_cast<kesto::GraphNode>(handle->get_node()); }

// Joins order, colour format, value range and element type with single spaces, for example "BC
// ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE FLOAT_32". The device is not part of the string and is
// checked on its own in the main loop.
std::string tags_of(const KestoTensor& t) {
  return ml::orderName(t.order) + " " + ml::colorFormatName(t.color_format) + " " +
         ml::valueRangeName(t.value_range) + " " + ml::dataTypeName(t.get_type());
}

::testing::AssertionResult same_tensor(const at::Tensor& actual, const at::Tensor& expected) {
  // Element type is compared first and sizes second, so a mismatch there is reported plainly
  // instead of as a dump of values.
  if (actual.scalar_type() != expected.scalar_type())
    return ::testing::AssertionFailure() << "type " << actual.scalar_type() << " vs " << expected.scalar_type();
  if (actual.sizes() != expected.sizes())
    return ::testing::AssertionFailure() << "sizes " << actual.sizes() << " vs " << expected.sizes();
  // Floating results are compared with 1e-6 tolerances and NaN counted equal to NaN. This lets
  // "div by the double 0" pass: f holds a 0, and 0 / 0 gives NaN while the other entries give
  // infinities. Integer and byte results must match exactly.
  const bool equal = at::isFloatingType(actual.scalar_type())
                         ? at::allclose(actual, expected, 1e-6, 1e-6, /*equal_nan=*/true)
                         : at::equal(actual, expected);
  if (!equal) return ::testing::AssertionFailure() << actual << "\nvs\n" << expected;
  return ::testing::AssertionSuccess();
}

// Graph inputs of several element types, layouts and tags. Random inputs are
// seeded, so evaluating them again gives the same numbers.
struct Inputs {
  // Per the tag comment these ranges are [1, 8] rows: f holds -3 through 4 as floats and i the
  // same as ints, so both contain a 0, which the division cases rely on.
  Handle f = std::make_shared<ops::ArangeOp>(-3, 5, ml::CPU, ml::FLOAT_32);    // [1, 8] BC
  Handle i = std::make_shared<ops::ArangeOp>(-3, 5, ml::CPU, ml::INT_32);      // [1, 8] BC
  // A [3, 1] column. Adding it to a [1, 8] row broadcasts to [3, 8]. Seed 7 fixes its values.
  Handle column = std::make_shared<ops::RandOp>(std::vector<int64_t>{3, 1}, ml::HW, ml::CPU, ml::FLOAT_32, ml::RGB, 7);
  Handle image = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 3, 4, 5}, ml::BCHW, ml::CPU, ml::FLOAT_64,
                                               ml::LAB, 8);
  // Bytes 196 through 203, chosen so that products and sums leave the 8-bit range. For example 200
  // * 200 = 40000 wraps to 40000 - 156 * 256 = 64, and the sum 196 + ... + 203 = 1596 fits only in
  // a wider type.
  Handle bytes = std::make_shared<ops::ArangeOp>(196, 204, ml::CPU, ml::KESTO_BYTE);  // [1, 8] BC
  // Adding 0.0 keeps column's values while the value range is relabelled to ZERO_TO_255. "ge keeps
  // the value range" checks that this tag survives a comparison.
  Handle relabelled = std::make_shared<ops::AddOp>(column, 0.0, ml::ZERO_TO_255);
  // A [1, 8] tensor of ones with the A colour tag. It serves as the second operand of a maximum
  // whose tags must not reach the result.
  Handle ones = std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 8}, ml::BC, ml::CPU, ml::FLOAT_32, ml::A);
};

TEST(NodeRuns, ArithmeticComparisonAndReductionMatchTheLibrary) {
  Inputs in;
  // The inputs are evaluated once here to give the operands for the library-side expectations.
  // Random inputs are seeded, so the evaluations inside each case see the same numbers.
  const at::Tensor f = evaluate(in.f).tensor;
  const at::Tensor i = evaluate(in.i).tensor;
  const at::Tensor column = evaluate(in.column).tensor;
  const at::Tensor image = evaluate(in.image).tensor;
  const at::Tensor bytes = evaluate(in.bytes).tensor;
  // The wrap-around expectations of the byte cases need KESTO_BYTE to map to the library's
  // unsigned 8-bit type.
  ASSERT_EQ(bytes.scalar_type(), at::kByte);
  // Common prefix for results that carry f's or i's tags. Each case appends the element type it
  // expects.
  const std::string f_tags = "BC ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE ";
  const std::string image_tags = "BCHW LAB ZERO_TO_ONE ";

  // root is a factory, not a built node, so each case's graph is built fresh when the loop reaches
  // it.
  struct Case {
    const char* what;
    std::function<Handle()> root;
    at::Tensor expected;
    std::string tags;
  };
  // Expected tags follow the first operand: "sub tensors, broadcast" carries column's HW RGB tags,
  // while "add tensors, broadcast" carries f's. With make<3> and an int scalar, the expected
  // result is cast to INT_32 even from float or byte inputs. Most other integer inputs come back
  // as FLOAT_32; abs, min and the byte product keep their own type.
  const Case cases[] = {
      // Binary arithmetic: broadcasting and promotion as the library does them,
      // the first operand's tags.
      {"add tensors, broadcast", [&] { return std::make_shared<ops::AddOp>(in.f, in.column); }, f + column,
       f_tags + "FLOAT_32"},
      {"add float tensor to int tensor", [&] { return std::make_shared<ops::AddOp>(in.i, in.column); }, i + column,
       f_tags + "FLOAT_32"},
      {"add the float 0.25", [&] { return handle_of(kesto::AddOp::make<1>(node_of(in.f), 0.25f)); }, f + 0.25,
       f_tags + "FLOAT_32"},
      {"add a double to ints", [&] { return std::make_shared<ops::AddOp>(in.i, 2.5); }, i + 2.5, f_tags + "FLOAT_32"},
      {"add the int 3 converts to INT_32", [&] { return handle_of(kesto::AddOp::make<3>(node_of(in.column), 3)); },
       (column + 3.0).to(at::kInt), "HW RGB ZERO_TO_ONE INT_32"},
      {"add the int 3 to bytes", [&] { return handle_of(kesto::AddOp::make<3>(node_of(in.bytes), 3)); },
       (bytes + 3.0).to(at::kInt), f_tags + "INT_32"},
      {"add and relabel", [&] { return std::make_shared<ops::AddOp>(in.column, 0.5, ml::MINUS_ONE_TO_ONE); },
       column + 0.5, "HW RGB MINUS_ONE_TO_ONE FLOAT_32"},
      {"sub tensors, broadcast", [&] { return std::make_shared<ops::SubOp>(in.column, in.f); }, column - f,
       "HW RGB ZERO_TO_ONE FLOAT_32"},
      {"sub the float 1.5", [&] { return handle_of(kesto::SubOp::make<1>(node_of(in.i), 1.5f)); }, i - 1.5,
       f_tags + "FLOAT_32"},
      {"sub the double 1.5", [&] { return handle_of(kesto::SubOp::make<2>(node_of(in.image), 1.5)); }, image - 1.5,
       image_tags + "FLOAT_64"},
      {"mul tensors", [&] { return std::make_shared<ops::MulOp>(in.image, in.image); }, image * image,
       image_tags + "FLOAT_64"},
      {"mul bytes by bytes wraps as bytes", [&] { return std::make_shared<ops::MulOp>(in.bytes, in.bytes); },
       bytes * bytes, f_tags + "KESTO_BYTE"},
      {"mul bytes by a double", [&] { return std::make_shared<ops::MulOp>(in.bytes, 0.5); }, bytes * 0.5,
       f_tags + "FLOAT_32"},
      {"div ints by ints is true division", [&] { return std::make_shared<ops::DivOp>(in.i, in.i); }, i / i,
       f_tags + "FLOAT_32"},
      {"div by the float 4", [&] { return handle_of(kesto::DivOp::make<1>(node_of(in.i), 4.0f)); }, i / 4.0,
       f_tags + "FLOAT_32"},
      {"div by the double 0", [&] { return std::make_shared<ops::DivOp>(in.f, 0.0); }, f / 0.0, f_tags + "FLOAT_32"},

      // Unary and comparison.
      {"sin", [&] { return std::make_shared<ops::SinOp>(in.image); }, image.sin(), image_tags + "FLOAT_64"},
      {"abs of ints", [&] { return std::make_shared<ops::AbsOp>(in.i); }, i.abs(), f_tags + "INT_32"},
      {"one minus", [&] { return std::make_shared<ops::OneMinusOp>(in.column); }, 1.0 - column,
       "HW RGB ZERO_TO_ONE FLOAT_32"},
      {"one minus of bytes", [&] { return std::make_shared<ops::OneMinusOp>(in.bytes); }, bytes * -1.0 + 1.0,
       f_tags + "FLOAT_32"},
      {"pow", [&] { return std::make_shared<ops::PowOp>(in.f, 2.0); }, f.pow(2.0), f_tags + "FLOAT_32"},
      {"pow of ints", [&] { return std::make_shared<ops::PowOp>(in.i, 3.0); }, i.pow(3.0), f_tags + "FLOAT_32"},
      {"clamp", [&] { return std::make_shared<ops::ClampOp>(in.f, -1.0, 2.5); }, f.clamp(-1.0, 2.5),
       f_tags + "FLOAT_32"},
      {"clamp ints", [&] { return std::make_shared<ops::ClampOp>(in.i, -1.0, 2.0); }, i.clamp(-1.0, 2.0),
       f_tags + "FLOAT_32"},
      {"fmod keeps the dividend's sign", [&] { return std::make_shared<ops::FModOp>(in.f, 2.0); }, f.fmod(2.0),
       f_tags + "FLOAT_32"},
      {"le", [&] { return std::make_shared<ops::LEOp>(in.f, 0.5); }, f.le(0.5).to(at::kFloat), f_tags + "FLOAT_32"},
      {"ge", [&] { return std::make_shared<ops::GEOp>(in.f, 0.5); }, f.ge(0.5).to(at::kFloat), f_tags + "FLOAT_32"},
      {"ge on bytes", [&] { return std::make_shared<ops::GEOp>(in.bytes, 200.0); }, bytes.ge(200).to(at::kFloat),
       "BC ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE FLOAT_32"},
      {"ge keeps the value range", [&] { return std::make_shared<ops::GEOp>(in.relabelled, 0.5); },
       column.ge(0.5).to(at::kFloat), "HW ARBITRARY_CHANNELS ZERO_TO_255 FLOAT_32"},
      {"clone", [&] { return handle_of(kesto::CloneOp::make<0>(node_of(in.image))); }, image,
       image_tags + "FLOAT_64"},
      {"contiguous", [&] { return handle_of(kesto::ContiguousOp::make<0>(node_of(in.image))); }, image,
       image_tags + "FLOAT_64"},

      // Reductions.
      {"max", [&] { return std::make_shared<ops::MaxOp>(in.f); }, f.max(), f_tags + "FLOAT_32"},
      {"min of ints", [&] { return std::make_shared<ops::MinOp>(in.i); }, i.min(), f_tags + "INT_32"},
      {"mean", [&] { return handle_of(kesto::MeanOp::make<0>(node_of(in.image))); }, image.mean(),
       image_tags + "FLOAT_64"},
      {"sum, keepdim", [&] { return std::make_shared<ops::SumOp>(in.image, std::vector<int64_t>{2, 3}, true); },
       image.sum({2, 3}, true), image_tags + "FLOAT_64"},
      {"sum", [&] { return std::make_shared<ops::SumOp>(in.image, std::vector<int64_t>{3, 2}, false); },
       image.sum({2, 3}), image_tags + "FLOAT_64"},
      {"sum of bytes is int64", [&] { return std::make_shared<ops::SumOp>(in.bytes, std::vector<int64_t>{1}, false); },
       bytes.sum({1}), f_tags + "INT_64"},
      {"norm", [&] { return std::make_shared<ops::NormOp>(in.image); }, image / image.norm(2, {1}, true),
       image_tags + "FLOAT_64"},
      {"max in tensors, broadcast", [&] { return std::make_shared<ops::MaxInTensorsOp>(in.f, in.column); },
       at::maximum(f, column), f_tags + "FLOAT_32"},
      {"max in tensors, swapped", [&] { return std::make_shared<ops::MaxInTensorsOp>(in.column, in.ones); },
       at::maximum(column, at::ones({1, 8})), "HW RGB ZERO_TO_ONE FLOAT_32"},
  };
  // Each case is checked for values, the four tags and a CPU device. Every failure message names
  // the case by its what text.
  for (const auto& c : cases) {
    const KestoTensor value = evaluate(c.root());
    EXPECT_TRUE(same_tensor(value.tensor, c.expected)) << c.what;
    EXPECT_EQ(tags_of(value), c.tags) << c.what;
    EXPECT_EQ(value.get_device(), ml::CPU) << c.what;
  }
}

TEST(NodeRuns, CreationNodesMakeWhatTheirHelpersMake) {
  struct Case {
    const char* what;
    Handle root;
    at::Tensor expected;
    std::string tags;
  };
  // Creation nodes have no inputs, so their roots are built directly in the table. The zeros case
  // asks for CUDA with a [2, 0] size and is compared with an empty CPU tensor; no device is
  // checked in this loop. rand and checkerboard are compared with the helper functions rather than
  // with library calls.
  const Case cases[] = {
      {"arange", std::make_shared<ops::ArangeOp>(3, 7, ml::CPU, ml::INT_64), at::arange(3, 7, at::kLong).unsqueeze(0),
       "BC ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE INT_64"},
      {"ones", std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 3, 2, 2}, ml::BCHW, ml::CPU, ml::INT_32, ml::RGB),
       at::ones({1, 3, 2, 2}, at::kInt), "BCHW RGB ZERO_TO_ONE INT_32"},
      {"zeros", std::make_shared<ops::ZerosOp>(std::vector<int64_t>{2, 0}, ml::HW, ml::CUDA, ml::FLOAT_64, ml::L),
       at::zeros({2, 0}, at::kDouble), "HW L ZERO_TO_ONE FLOAT_64"},
      {"rand", std::make_shared<ops::RandOp>(std::vector<int64_t>{2, 3}, ml::HW, ml::CPU, ml::FLOAT_32, ml::R, 5),
       ml::randTensor({2, 3}, ml::HW, ml::CPU, ml::FLOAT_32, ml::R, 5).tensor, "HW R ZERO_TO_ONE FLOAT_32"},
      {"checkerboard", std::make_shared<ops::CheckerboardOp>(40, 20, ml::CPU, ml::FLOAT_32),
       ml::checkerboardTensor(40, 20, ml::CPU, ml::FLOAT_32).tensor, "BCHW ARGB ZERO_TO_ONE FLOAT_32"},
      {"number", std::make_shared<ops::FromNumberOp>(2.5, ml::CPU), at::full({1}, 2.5f),
       "C ARBITRARY_CHANNELS ZERO_TO_ONE FLOAT_32"},
  };
  for (const auto& c : cases) {
    const KestoTensor value = evaluate(c.root);
    EXPECT_TRUE(same_tensor(value.tensor, c.expected)) << c.what;
    EXPECT_EQ(tags_of(value), c.tags) << c.what;
  }
  // A random node gives the same numbers on every evaluation.
  const Handle noise = std::make_shared<ops::RandOp>(std::vector<int64_t>{4}, ml::C, ml::CPU, ml::FLOAT_32, ml::R, 11);
  // A second node, built separately with the same seed 11, must give an equal tensor, so the seed
  // alone fixes the values.
  const at::Tensor first = evaluate(noise).tensor;
  const Handle again = std::make_shared<ops::RandOp>(std::vector<int64_t>{4}, ml::C, ml::CPU, ml::FLOAT_32, ml::R, 11);
  EXPECT_TRUE(at::equal(evaluate(again).tensor, first));
}

// The expected value is the maximum of 3.5 and a [1, 8] random row with seed 3, summed over
// dimension 1 with the dimension kept, which gives a single element.
TEST(NodeRuns, TheMixedGraphHashesAsInTheSlimBuildAndRuns) {
  const Handle root = kesto::testing::mixed_node_graph();
  // The root's hash must be one that is_mixed_node_graph_hash accepts before the graph is
  // evaluated.
  EXPECT_TRUE(kesto::testing::is_mixed_node_graph_hash(root->hash()));
  const KestoTensor value = evaluate(root);
  const at::Tensor noise = ml::randTensor({1, 8}, ml::BC, ml::CPU, ml::FLOAT_32, ml::R, 3).tensor;
  EXPECT_TRUE(same_tensor(value.tensor, at::maximum(at::full({1}, 3.5f), noise).sum({1}, true)));
  EXPECT_EQ(tags_of(value), "C ARBITRARY_CHANNELS ZERO_TO_255 FLOAT_32");
}

TEST(NodeRuns, CloneOwnsItsStorageAndContiguousSharesIt) {
  const Handle image = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 3, 4, 5}, ml::BCHW, ml::CPU, ml::FLOAT_32,
                                                     ml::RGB, 3);
  // The input node keeps the value of its own evaluation for the next one.
  at::Tensor input = evaluate(image).tensor;
  // The input is already contiguous, so the contiguous node is expected to hand back the very
  // tensor the input node stores, with an equal data pointer.
  const at::Tensor contiguous = evaluate(handle_of(kesto::ContiguousOp::make<0>(node_of(image)))).tensor;
  EXPECT_EQ(contiguous.data_ptr(), input.data_ptr());
  // The input is evaluated again before the clone runs, so the pointer and value comparisons use
  // the tensor that the clone node reads.
  input = evaluate(image).tensor;
  const at::Tensor cloned = evaluate(handle_of(kesto::CloneOp::make<0>(node_of(image)))).tensor;
  // A clone must have its own storage yet hold equal values.
  EXPECT_NE(cloned.data_ptr(), input.data_ptr());
  EXPECT_TRUE(at::equal(cloned, input));
}

TEST(NodeRuns, Failures) {
  Inputs in;
  struct Case {
    const char* what;
    std::function<Handle()> root;
    std::string kind;
    std::string logged;  // the error line, empty for the tensor library's own failures
  };
  // The cases are factories, so a failure thrown while a node is built, like the negative sizes,
  // happens inside failureOf and is caught there.
  const Case cases[] = {
      {"sub with an int", [&] { return handle_of(kesto::SubOp::make<3>(node_of(in.f), 2)); }, "exception",
       "not implemented in div"},
      // Refused when the node is built.
      {"negative size",
       [] { return std::make_shared<ops::OnesOp>(std::vector<int64_t>{2, -1}, ml::HW, ml::CPU, ml::FLOAT_32, ml::R); },
       "invalid_argument", "OnesOp tensor: size -1 is negative"},
      {"negative random size",
       [] { return std::make_shared<ops::RandOp>(std::vector<int64_t>{-4}, ml::C, ml::CPU, ml::FLOAT_32, ml::R, 1); },
       "invalid_argument", "RandOp sizes: size -4 is negative"},
      {"checkerboard too low", [] { return std::make_shared<ops::CheckerboardOp>(64, 10, ml::CPU, ml::FLOAT_32); },
       "invalid_argument", "checkerboard needs a height of at least 20 and a width of at least two squares"},
      {"unsupported type", [] { return std::make_shared<ops::ArangeOp>(0, 4, ml::CPU, ml::FLOAT_32_16); }, "exception",
       "target type not implemented"},
      {"shapes that do not broadcast", [&] { return std::make_shared<ops::AddOp>(in.f, in.image); }, "other", ""},
      {"sum over a missing dimension",
       [&] { return std::make_shared<ops::SumOp>(in.f, std::vector<int64_t>{5}, false); }, "other", ""},
      {"norm of a vector", [] { return std::make_shared<ops::NormOp>(std::make_shared<ops::FromNumberOp>(1.0, ml::CPU)); },
       "other", ""},
      {"mean of ints", [&] { return handle_of(kesto::MeanOp::make<0>(node_of(in.i))); }, "other", ""},
  };
  for (const auto& c : cases) {
    // failureOf runs the evaluation and records the failure's kind, its message and the lines
    // logged meanwhile. The kind "other" marks failures that come from the tensor library itself.
    const auto f = failureOf([&] { evaluate(c.root()); });
    EXPECT_EQ(f.kind, c.kind) << c.what;
    // Only invalid_argument failures have their message compared. The others are identified by
    // kind and logged line alone.
    if (c.kind == "invalid_argument") EXPECT_EQ(f.what, c.logged) << c.what;
    if (!c.logged.empty()) {
      bool found = false;
      // The expected text must appear as a whole logged line at level 4, not as part of a longer
      // one.
      for (const auto& line : f.log) found = found || (line.level == 4 && line.text == c.logged);
      EXPECT_TRUE(found) << c.what;
    }
  }
}

}  // namespace
