// Value nodes in libengine_full: their runs, and the image-matrix node with
// its description, hash, equality and parameter message.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/geometry_nodes.h"
#include "computation_graph/nodes/full/from_cv_mat_op.h"
#include "computation_graph/nodes/value_nodes.h"
#include "computation_graph/ops/full/cv_mat_ops.h"
#include "failure.h"
#include "reference_hash.h"

namespace {

using kesto::NodePtr;
using kesto::testing::failureOf;
using kesto::testing::ReferenceHash;
namespace ml = kesto::ml_core;

// The index is the alternative the run's value holds. An int gives 4 and both the float and the
// double give 5, so make<2> widens 0.5f to a double. Each run must also report status 0 and equal
// the expected value.
TEST(GraphValueNodes, RunsYieldTheirConstant) {
  struct Case {
    const char* what;
    NodePtr node;
    ml::KestoIValue expected;
    std::size_t index;
  };
  const Case cases[] = {
      {"int list", kesto::FromIntListOp::make<0>(std::vector<int64_t>{1, 2, 3}),
       ml::KestoIValue(std::vector<int64_t>{1, 2, 3}), 9},
      {"none", kesto::NoneOp::make<0>(), ml::KestoIValue(), 8},
      {"int", kesto::FromIntOp::make<0>(-7), ml::KestoIValue(-7), 4},
      {"bool", kesto::FromSimpleValueOp::make<0>(true), ml::KestoIValue(true), 6},
      {"simple int", kesto::FromSimpleValueOp::make<1>(3), ml::KestoIValue(3), 4},
      {"float as double", kesto::FromSimpleValueOp::make<2>(0.5f), ml::KestoIValue(0.5), 5},
      {"double", kesto::FromSimpleValueOp::make<3>(0.1), ml::KestoIValue(0.1), 5},
      {"device", kesto::FromDeviceOp::make<0>(ml::MPS), ml::KestoIValue(basic_types::MPS), 1},
      {"text", kesto::FromTextOp::make<0>(std::string("words")), ml::KestoIValue(std::string("words")), 7},
  };
  for (const auto& c : cases) {
    const auto result = c.node->evaluate_node();
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.value.index(), c.index) << c.what;
    EXPECT_TRUE(result.value == c.expected) << c.what;
  }
}

// The same refusal as in the build without evaluation: a text that could
// not reach the worker is not evaluated in process either.
TEST(GraphValueNodes, TextsThatAreNotUtf8AreRefusedAsInEveryBuild) {
  // Both strings end in bytes that are not valid UTF-8. 0xff never occurs in UTF-8, and 0xc3 opens
  // a two-byte sequence that is cut off.
  for (const std::string& text : {std::string("ab\xff"), std::string("caf\xc3")}) {
    // Building the node throws already; no run is needed.
    const auto from_text = failureOf([&] { kesto::FromTextOp::make<0>(text); });
    EXPECT_EQ(from_text.kind, "invalid_argument");
    EXPECT_EQ(from_text.what, "FromTextOp: parameter 'text' is not valid UTF-8");
    // WriteTextOp refuses the same texts with its own name in the message.
    const auto write_text = failureOf([&] { kesto::WriteTextOp::make<0>(text, 16, 8); });
    EXPECT_EQ(write_text.kind, "invalid_argument");
    EXPECT_EQ(write_text.what, "WriteTextOp: parameter 'text' is not valid UTF-8");
  }
}

TEST(GraphValueNodes, ImageMatrixDescriptionAndValue) {
  struct Case {
    const char* what;
    cv::Mat mat;
    std::string description;
    ml::ValueRangeEnum value_range;
  };
  // The description is BCHW with a batch of 1, so a 4x5 three-channel matrix reads 1, 3, 4, 5. It
  // leaves the range unknown, while the evaluated value's range follows the depth: 8-bit gives
  // 0..255 and float gives 0..1.
  const Case cases[] = {
      {"8-bit, 3 channels", cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3)),
       "meta_tensor { data_type: KESTO_BYTE normalization { norm: UNKNOWN_VALUE_RANGE } order: BCHW "
       "color_format: ARBITRARY_CHANNELS sizes { size: 1 } sizes { size: 3 } sizes { size: 4 } sizes { size: 5 } }",
       ml::ZERO_TO_255},
      {"float, 1 channel", cv::Mat(2, 3, CV_32FC1, cv::Scalar(0.25)),
       "meta_tensor { data_type: FLOAT_32 normalization { norm: UNKNOWN_VALUE_RANGE } order: BCHW "
       "color_format: ARBITRARY_CHANNELS sizes { size: 1 } sizes { size: 1 } sizes { size: 2 } sizes { size: 3 } }",
       ml::ZERO_TO_ONE},
  };
  for (const auto& c : cases) {
    kesto::ops::FromCVMatOp handle(c.mat);
    EXPECT_EQ(handle.get_node()->element_options_ref().ShortDebugString(), c.description) << c.what;
    // The op handle's node is evaluated directly. The tensor's sizes must equal the handle's, with
    // order BCHW.
    auto node = std::static_pointer_cast<kesto::NodeOp>(handle.get_node());
    const auto tensor = node->evaluate_node().value.get_tensor();
    EXPECT_EQ(tensor.get_sizes(), handle.get_sizes()) << c.what;
    EXPECT_EQ(tensor.get_value_range(), c.value_range) << c.what;
    EXPECT_EQ(tensor.get_order(), ml::BCHW) << c.what;
  }

  // A CV_64FC1 matrix is refused when the handle is built: invalid_argument, plus one logged line.
  const auto refused = failureOf([] { kesto::ops::FromCVMatOp(cv::Mat(2, 2, CV_64FC1)); });
  EXPECT_EQ(refused.kind, "invalid_argument");
  EXPECT_EQ(refused.what, "wrong data format given");
  EXPECT_EQ(kesto::testing::leveled(refused.log), std::vector<std::string>{"4 wrong opencv data format 6"});

  // A matrix of more than two dimensions is no image: refused when built.
  const int volume[] = {2, 3, 4};
  const cv::Mat cube(3, volume, CV_8UC1, cv::Scalar(0));
  // The op handle and the node factory must refuse the 2x3x4 volume alike, with the same error and
  // the same single log line.
  for (const auto& build : std::vector<std::function<void()>>{[&] { kesto::ops::FromCVMatOp handle(cube); },
                                                              [&] { kesto::FromCVMatOp::make<0>(cube); }}) {
    const auto f = failureOf(build);
    EXPECT_EQ(f.kind, "invalid_argument");
    EXPECT_EQ(f.what, "image matrix has more than two dimensions");
    EXPECT_EQ(kesto::testing::leveled(f.log),
              std::vector<std::string>{"4 image matrix of 3 dimensions, only 2 are supported"});
  }

  // The node reads the host's pixels as they are when it runs.
  cv::Mat shared(1, 2, CV_8UC1, cv::Scalar(1));
  auto node = kesto::FromCVMatOp::make<0>(shared);
  // cv::Mat copies share one pixel buffer. Writing 9 after make<0> must show in the second
  // flattened element of the run's tensor.
  shared.at<uchar>(0, 1) = 9;
  const auto tensor = node->evaluate_node().value.get_tensor().tensor;
  EXPECT_EQ(tensor.flatten()[1].item<uint8_t>(), 9);
}

TEST(GraphValueNodes, ImageMatrixHashEqualityAndMessage) {
  cv::Mat big(4, 4, CV_8UC1);
  // big holds 0..15 row by row. The 2x2 region at (1, 1) is rows 1-2 and columns 1-2, that is 5,
  // 6, 9, 10, and its rows lie 4 bytes apart, so it is not continuous.
  for (int i = 0; i < 16; ++i) big.data[i] = static_cast<uchar>(i);
  const cv::Mat view = big(cv::Rect(1, 1, 2, 2));
  const cv::Mat copy = view.clone();
  ASSERT_FALSE(view.isContinuous());

  const unsigned char pixels[] = {5, 6, 9, 10};
  // The hash takes the shown type-name text and then the 4 pixel bytes in row order. A view and
  // its continuous clone must both give it.
  const auto expected = ReferenceHash().chars("N5kesto11FromCVMatOpE").bytes(pixels, 4);
  EXPECT_TRUE(expected == kesto::FromCVMatOp::make<0>(view)->hash());
  EXPECT_TRUE(expected == kesto::FromCVMatOp::make<0>(copy)->hash());

  struct Case {
    const char* what;
    cv::Mat a, b;
    bool equal;
  };
  // Each pair is checked both ways, so mat_equal must answer alike in either order. Two empty
  // matrices count as equal, while size, type or any pixel tells matrices apart.
  const Case cases[] = {
      {"view and its copy", view, copy, true},
      {"other pixels", copy, cv::Mat(2, 2, CV_8UC1, cv::Scalar(5)), false},
      {"other size", copy, cv::Mat(2, 3, CV_8UC1, cv::Scalar(5)), false},
      {"other type", copy, cv::Mat(2, 2, CV_8UC3, cv::Scalar(5)), false},
      {"both empty", cv::Mat(), cv::Mat(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kesto::mat_equal(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(kesto::mat_equal(c.b, c.a), c.equal) << c.what;
  }

  auto node = kesto::FromCVMatOp::make<0>(view);
  model_graph_nodes::FromCVMatOp message;
  // The parameter message holds the view's size 2x2, element size 1, type CV_8UC1 and the 4 pixels
  // packed without the parent's row gap.
  ASSERT_TRUE(message.ParseFromString(node->serialize_params()));
  EXPECT_EQ(message.cv_mat().rows(), 2);
  EXPECT_EQ(message.cv_mat().cols(), 2);
  EXPECT_EQ(message.cv_mat().elemsize(), 1);
  EXPECT_EQ(message.cv_mat().elemtype(), CV_8UC1);
  EXPECT_EQ(message.cv_mat().data(), std::string("\x05\x06\x09\x0a", 4));

  // The registry's rebuild of that message must give a node equal to the original and with its
  // hash.
  const auto* type = kesto::NodeRegistry::find("FromCVMatOp");
  ASSERT_NE(type, nullptr);
  auto rebuilt = type->rebuild(message, {}, 0);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->is_equal(node.get()));
  EXPECT_EQ(rebuilt->hash(), node->hash());

  // 3 bytes is one short of 2 * 2 * 1 = 4, so the rebuild throws runtime_error.
  message.mutable_cv_mat()->mutable_data()->resize(3);
  const auto short_data = failureOf([&] { type->rebuild(message, {}, 0); });
  EXPECT_EQ(short_data.kind, "runtime_error");
  EXPECT_EQ(short_data.what, "image matrix data is shorter than its size and type");
}

}  // namespace
