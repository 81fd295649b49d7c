// Descriptions in the build without evaluation: what a host reads from
// get_sizes and get_type before anything runs (the full tests hold them
// against evaluated values), and sizes from the host or from a received
// graph that no tensor could have, refused when the node is built.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/filter_nodes.h"
#include "computation_graph/nodes/reduction_nodes.h"
#include "computation_graph/nodes/shape_nodes.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/filter_ops.h"
#include "computation_graph/ops/host_road_ops.h"
#include "failure.h"
#include "ml_core/layout.h"

namespace {

namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
using Handle = std::shared_ptr<ops::BaseOp>;
using kesto::NodePtr;
using kesto::testing::failureOf;
using ml::KestoIndex;
using ml::Slice;

// Builds any op class from its constructor arguments and hands it back as the common BaseOp
// handle, so every case below can share one Handle type whatever op it builds.
template <class Op, class... A>
Handle make(A&&... args) {
  return std::make_shared<Op>(std::forward<A>(args)...);
}
// Puts a node made directly by a node class's make<N> into an op handle, so such nodes are checked
// through the same get_sizes and get_type calls as ops.
Handle wrap(const NodePtr& node) { return std::make_shared<ops::BaseOp>(node); }
// The cast has no runtime check, so it relies on the handle's node really being a GraphNode.
NodePtr node_of(const Handle& handle) { return std::static_pointer_cast<kesto::GraphNode>(handle->get_node()); }

// Zeros on the CPU in the given layout. With the default range the bare ZerosOp is returned; any
// other range wraps it in a MapToRangeOp, so the range tag of the source is set before the op
// under test reads it.
Handle zeros(std::vector<int64_t> sizes, ml::OrderEnum order, ml::DataTypeEnum type, ml::ColorFormatEnum format,
             ml::ValueRangeEnum range = ml::ZERO_TO_ONE) {
  Handle node = make<ops::ZerosOp>(std::move(sizes), order, ml::CPU, type, format);
  // Mapped to 0..255 (or 0..32768) an integer tensor keeps its type.
  return range == ml::ZERO_TO_ONE ? node : make<ops::MapToRangeOp>(node, range);
}

// Formats what the host reads before evaluation, e.g. sizes {1, 3, 4, 5} of bytes give "1x3x4x5
// KESTO_BYTE". An 'x' goes only between sizes, so a node with no sizes yields a leading space and
// the type, as in the "max" case.
std::string described(const Handle& node) {
  std::string text;
  for (int64_t size : node->get_sizes()) text += (text.empty() ? "" : "x") + std::to_string(size);
  return text + " " + ml::dataTypeName(node->get_type());
}

// Each expected string is worked from the input. "neighbours of [2, 1], 1" gives 2 × (2·1+1) = 6
// and ints [3] with 2 give 3 × 5 = 15 as INT_64. Arange from INT_MIN to INT_MAX gives 4294967295
// elements, so the end is excluded. Slicing 1..10 by 4 keeps 1, 5 and 9. Summing 1x3x4x5 over dims
// 1 and -1 without keeping leaves 1x4. A view of 60 elements as {-1, 5} infers 12.
TEST(DescriptionRules, SizesAndTypesAreThoseOfTheValue) {
  // Four inputs share 1x3x4x5 and differ in type or range, so the cases can show which of them
  // survive an op. The ten-element vector feeds the slice cases.
  const Handle bytes = zeros({1, 3, 4, 5}, ml::BCHW, ml::KESTO_BYTE, ml::RGB, ml::ZERO_TO_255);
  const Handle ints = zeros({1, 3, 4, 5}, ml::BCHW, ml::INT_32, ml::RGB, ml::ZERO_TO_255);
  const Handle uv = zeros({1, 2, 4, 5}, ml::BCHW, ml::KESTO_BYTE, ml::UV, ml::ZERO_TO_255);
  const Handle floats = zeros({1, 3, 4, 5}, ml::BCHW, ml::FLOAT_32, ml::RGB);
  const Handle ten = zeros({10}, ml::W, ml::FLOAT_32, ml::R);
  // Each case builds lazily inside a std::function, so a throwing constructor is caught by the
  // assertion in the loop and not during array setup.
  struct Case {
    const char* what;
    std::function<Handle()> build;
    const char* expected;
  };
  // Large sizes such as 10^12 ones or 2^31 × 2^31 bytes (2^62 bytes) must be accepted here,
  // because describing a node allocates nothing; only counts that overflow are refused by the next
  // test.
  const Case cases[] = {
      {"bytes mapped to 0..1", [&] { return make<ops::MapToRangeOp>(bytes, ml::ZERO_TO_ONE); }, "1x3x4x5 FLOAT_32"},
      {"ints mapped to -1..1", [&] { return make<ops::MapToRangeOp>(ints, ml::MINUS_ONE_TO_ONE); }, "1x3x4x5 FLOAT_32"},
      {"bytes mapped to 0..32768", [&] { return make<ops::MapToRangeOp>(bytes, ml::ZERO_TO_32768); }, "1x3x4x5 KESTO_BYTE"},
      {"bytes to BGRA", [&] { return make<ops::ToColorOp>(bytes, ml::BGRA); }, "1x4x4x5 FLOAT_32"},
      {"bytes to BGR", [&] { return make<ops::ToColorOp>(bytes, ml::BGR); }, "1x3x4x5 KESTO_BYTE"},
      {"UV bytes to RGB", [&] { return make<ops::ToColorOp>(uv, ml::RGB); }, "1x3x4x5 FLOAT_32"},
      {"UV bytes to ARGB", [&] { return make<ops::ToColorOp>(uv, ml::ARGB); }, "1x4x4x5 FLOAT_32"},
      {"unpremultiplied five channels", [&] { return make<ops::UnpremulOp>(zeros({1, 5, 4, 5}, ml::BCHW, ml::FLOAT_32, ml::ARBITRARY_CHANNELS)); },
       "1x4x4x5 FLOAT_32"},
      {"neighbours of [2, 1], 1", [&] { return make<ops::ExpandOneDimNeighboursOp>(zeros({2, 1}, ml::BC, ml::FLOAT_32, ml::R), 1); }, "6 FLOAT_32"},
      {"neighbours of ints [3], 2", [&] { return make<ops::ExpandOneDimNeighboursOp>(zeros({3, 1}, ml::BC, ml::INT_32, ml::R), 2); }, "15 INT_64"},
      {"ones of 10^12", [] { return make<ops::OnesOp>(std::vector<int64_t>{1000000000000}, ml::W, ml::CPU, ml::FLOAT_32, ml::R); },
       "1000000000000 FLOAT_32"},
      {"zeros of 2^31 x 2^31 bytes", [] { return make<ops::ZerosOp>(std::vector<int64_t>{int64_t{1} << 31, int64_t{1} << 31}, ml::HW, ml::CPU, ml::KESTO_BYTE, ml::R); },
       "2147483648x2147483648 KESTO_BYTE"},
      {"arange over every int", [] { return make<ops::ArangeOp>(INT_MIN, INT_MAX, ml::CPU, ml::INT_32); }, "1x4294967295 INT_32"},
      {"ones in bytes", [] { return make<ops::OnesOp>(std::vector<int64_t>{2}, ml::W, ml::CPU, ml::KESTO_BYTE, ml::R); }, "2 KESTO_BYTE"},
      {"slice with the largest step", [&] { return make<ops::IndexOp>(ten, std::vector<KestoIndex>{KestoIndex(Slice(0, 10, INT64_MAX))}); }, "1 FLOAT_32"},
      {"slice with a step near it", [&] { return make<ops::IndexOp>(ten, std::vector<KestoIndex>{KestoIndex(Slice(1, 10, INT64_MAX - 5))}); }, "1 FLOAT_32"},
      {"slice with a step of 4", [&] { return make<ops::IndexOp>(ten, std::vector<KestoIndex>{KestoIndex(Slice(1, 10, 4))}); }, "3 FLOAT_32"},
      {"max", [&] { return make<ops::MaxOp>(bytes); }, " KESTO_BYTE"},
      {"sum over 1 and 3", [&] { return make<ops::SumOp>(bytes, std::vector<int64_t>{1, -1}, false); }, "1x4 INT_64"},
      {"sum over 2, kept", [&] { return make<ops::SumOp>(floats, std::vector<int64_t>{2}, true); }, "1x3x1x5 FLOAT_32"},
      {"bytes plus a number", [&] { return make<ops::AddOp>(bytes, 0.5); }, "1x3x4x5 FLOAT_32"},
      {"bytes plus an int", [&] { return wrap(kesto::AddOp::make<3>(node_of(floats), 2)); }, "1x3x4x5 INT_32"},
      {"bytes times a broadcast column", [&] { return make<ops::MulOp>(bytes, zeros({4, 1}, ml::HW, ml::FLOAT_64, ml::R)); },
       "1x3x4x5 FLOAT_64"},
      {"ints divided by ints", [&] { return make<ops::DivOp>(ints, ints); }, "1x3x4x5 FLOAT_32"},
      {"ints at most 2", [&] { return make<ops::LEOp>(ints, 2.0); }, "1x3x4x5 FLOAT_32"},
      {"view with one size inferred", [&] { return make<ops::ViewOp>(floats, std::vector<int64_t>{-1, 5}, ml::HW, ml::R); }, "12x5 FLOAT_32"},
  };
  for (const auto& c : cases) {
    Handle node;
    // ASSERT inside the loop returns from the test at the first case that throws, so later cases
    // go unchecked until that one passes.
    ASSERT_NO_THROW(node = c.build()) << c.what;
    // The case name is streamed with the failure, as the array gives no other way to tell which
    // entry failed.
    EXPECT_EQ(described(node), c.expected) << c.what;
  }
}

// Each case is a constructor call whose sizes no tensor could have. 2^40 × 2^40 elements overflow
// int64. 2^32 × 2^32 bytes reach 2^64. 2^62 floats of four bytes also reach 2^64 bytes. The
// refusal has to come when the node is built, before anything is evaluated.
TEST(DescriptionRules, SizesNoTensorCouldHaveAreRefusedNamingTheParameter) {
  const Handle image = zeros({1, 3, 4, 5}, ml::BCHW, ml::FLOAT_32, ml::RGB);
  struct Case {
    const char* what;
    std::function<void()> build;
    // Compared as a substring, so a refusal may add detail around the parameter's name without
    // breaking the case.
    const char* named;  // part of the refusal's text
  };
  // Squared it gives 2^80, far past int64, so both the OnesOp and RandOp cases overflow in the
  // element count itself and not only in bytes.
  const int64_t huge = int64_t{1} << 40;
  const Case cases[] = {
      {"ones whose element count overflows", [&] { make<ops::OnesOp>(std::vector<int64_t>{huge, huge}, ml::HW, ml::CPU, ml::FLOAT_32, ml::R); },
       "OnesOp tensor"},
      {"ones of 2^32 x 2^32", [&] { make<ops::OnesOp>(std::vector<int64_t>{int64_t{1} << 32, int64_t{1} << 32}, ml::HW, ml::CPU, ml::KESTO_BYTE, ml::R); },
       "OnesOp tensor"},
      {"ones whose byte count overflows", [&] { make<ops::OnesOp>(std::vector<int64_t>{int64_t{1} << 62}, ml::W, ml::CPU, ml::FLOAT_32, ml::R); },
       "OnesOp tensor"},
      {"zeros of a negative size", [&] { make<ops::ZerosOp>(std::vector<int64_t>{2, -3}, ml::HW, ml::CPU, ml::FLOAT_32, ml::R); },
       "ZerosOp sizes"},
      {"rand whose count overflows", [&] { make<ops::RandOp>(std::vector<int64_t>{huge, huge, 8}, ml::CHW, ml::CPU, ml::FLOAT_64, ml::R, 1); },
       "RandOp sizes"},
      {"arange backwards", [&] { make<ops::ArangeOp>(5, 2, ml::CPU, ml::FLOAT_32); }, "range_end"},
      {"dilate by INT_MIN", [&] { make<ops::DilateOp>(image, INT_MIN); }, "DilateOp size"},
      {"dilate by INT_MAX", [&] { make<ops::DilateOp>(image, INT_MAX); }, "DilateOp size"},
      {"blur of INT_MAX", [&] { make<ops::GaussianBlurOp>(image, INT_MAX); }, "GaussianBlurOp size"},
      {"blur of a negative size", [&] { make<ops::GaussianBlurOp>(image, -4); }, "GaussianBlurOp size"},
      {"smoothing of INT_MAX",
       [&] { kesto::Smooth1D2ChannelsOp::make<0>(node_of(zeros({5, 1, 2}, ml::CHW, ml::FLOAT_32, ml::UV)), INT_MAX); },
       "Smooth1D2ChannelsOp width"},
      {"cube of INT_MAX", [] { make<ops::LutCubeOp>(INT_MAX); }, "LutCubeOp size"},
      {"cube of a negative size", [] { make<ops::LutCubeOp>(-2); }, "LutCubeOp size"},
      {"neighbours of a negative size", [&] { make<ops::ExpandOneDimNeighboursOp>(zeros({2, 1}, ml::BC, ml::FLOAT_32, ml::R), -1); },
       "neighbours size"},
  };
  for (const auto& c : cases) {
    // failureOf runs the call and reports the exception as a kind and a message; the kind must be
    // invalid_argument for every case, including the one with a backwards arange.
    const auto failure = failureOf(c.build);
    EXPECT_EQ(failure.kind, "invalid_argument") << c.what;
    // The full message is printed on a mismatch, so a changed wording shows which parameter name
    // went missing.
    EXPECT_NE(failure.what.find(c.named), std::string::npos) << c.what << ": " << failure.what;
  }
  // The largest sizes that still make sense are built.
  EXPECT_NO_THROW(make<ops::GaussianBlurOp>(image, 65534));
  EXPECT_NO_THROW(make<ops::DilateOp>(image, -65535));
  EXPECT_NO_THROW(make<ops::LutCubeOp>(1000));
  // 2^30 × 2^30 floats is 2^60 elements and 2^62 bytes, still below int64's limit, so it must
  // build while 2^62 floats must not.
  EXPECT_NO_THROW(make<ops::OnesOp>(std::vector<int64_t>{int64_t{1} << 30, int64_t{1} << 30}, ml::HW, ml::CPU,
                                    ml::FLOAT_32, ml::R));
}

}  // namespace
