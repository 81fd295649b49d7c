// Resampling, normalisation and image filter node classes in the build
// without evaluation: hashes from the byte rule, rebuilding from their
// messages, descriptions that announce what the runs produce, and the
// descriptions that are refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/value_nodes.h"
#include "failure.h"
#include "filter_node_cases.h"
#include "ml_core/layout.h"

namespace {

using kesto::BaseNodeOp;
using kesto::NodePtr;
using kesto::testing::FilterInputs;
using kesto::testing::outcome;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
using Handle = std::shared_ptr<ops::BaseOp>;

// "1x3x6x8 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU"
std::string described(const std::shared_ptr<BaseNodeOp>& node) {
  // Formats a node's tensor description as sizes, order, type, colour format, range and device,
  // e.g. "1x3x6x8 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU". Nodes whose element options hold no tensor
  // description give "not a tensor".
  const auto& options = node->element_options_ref();
  if (!options.has_meta_tensor()) return "not a tensor";
  const auto& meta = options.meta_tensor();
  std::string text;
  for (const auto& dimension : meta.sizes()) text += (text.empty() ? "" : "x") + std::to_string(dimension.size());
  return text + " " + ml::orderName(meta.order()) + " " + ml::dataTypeName(meta.data_type()) + " " +
         ml::colorFormatName(meta.color_format()) + " " + ml::valueRangeName(meta.normalization().norm()) + " " +
         ml::deviceName(meta.device());
}

// Random FLOAT_32 input on the CPU in the given layout. The format defaults to RGB, so only cases
// that need another one name it.
Handle rand(std::vector<int64_t> sizes, ml::OrderEnum order, ml::ColorFormatEnum format = ml::RGB) {
  return std::make_shared<ops::RandOp>(std::move(sizes), order, ml::CPU, ml::FLOAT_32, format, 1);
}

TEST(FilterNodeClasses, EveryConstructorHashesItsTypeNameInputsAndParameters) {
  const FilterInputs in;
  // Each case from filter_node_cases carries its class name and a hash computed independently of
  // the node. The node must match it, use constructor 0 and not be a memory fetcher.
  for (const auto& c : kesto::testing::filter_node_cases(in)) {
    const auto node = c.build();
    ASSERT_TRUE(node) << c.what;
    EXPECT_EQ(node->get_op_name(), c.op_name) << c.what;
    EXPECT_EQ(node->get_constructor_index(), 0) << c.what;
    EXPECT_FALSE(node->is_memory_fetcher()) << c.what;
    EXPECT_TRUE(c.expected_hash() == node->hash()) << c.what;
  }
}

TEST(FilterNodeClasses, RebuiltFromTheirMessagesEqualAndDescribedAlike) {
  const FilterInputs in;
  kesto::NodeIdMap ids;
  for (const auto& handle : {in.image, in.argb, in.field, in.sequence}) {
    // Maps each shared input's node number to its node, so rebuilding can turn the input ids
    // stored in a message back into the same nodes.
    ids[FilterInputs::node_of(handle)->get_node_number()] = FilterInputs::node_of(handle);
  }
  for (const auto& c : kesto::testing::filter_node_cases(in)) {
    const auto node = c.build();
    const auto* type = kesto::NodeRegistry::find(c.op_name);
    ASSERT_NE(type, nullptr) << c.what;
    std::string problem;
    // matches_message reports through its out-parameter why the class and its message type
    // disagree, and that text is printed on failure.
    EXPECT_TRUE(type->matches_message(&problem)) << problem;
    EXPECT_EQ(type->constructor_count, 1) << c.what;
    // New() on the registered prototype gives an empty message of the class's own type, into which
    // the node's serialised parameters are parsed.
    std::unique_ptr<google::protobuf::Message> message(type->prototype().New());
    ASSERT_TRUE(message->ParseFromString(node->serialize_params())) << c.what;
    // Rebuilt with constructor 0. Equality is then checked from both sides, with hash, parameters
    // and description, so a field that serialises but does not enter comparison shows up.
    const NodePtr rebuilt = type->rebuild(*message, ids, 0);
    ASSERT_TRUE(rebuilt) << c.what;
    EXPECT_TRUE(rebuilt->is_equal(node.get())) << c.what;
    EXPECT_TRUE(node->is_equal(rebuilt.get())) << c.what;
    EXPECT_EQ(rebuilt->hash(), node->hash()) << c.what;
    EXPECT_EQ(rebuilt->serialize_params(), node->serialize_params()) << c.what;
    EXPECT_EQ(rebuilt->element_options_ref().SerializeAsString(), node->element_options_ref().SerializeAsString())
        << c.what;
    // Each of these classes has one constructor, so index 1 is past the end and rebuild must
    // return null.
    EXPECT_EQ(type->rebuild(*message, ids, 1), nullptr) << c.what;
  }
}

TEST(FilterNodeClasses, MessagesCarryTheValueFields) {
  const FilterInputs in;
  const int image = FilterInputs::node_of(in.image)->get_node_number();
  // The expected message is built field by field. The node's fourth argument is false and sets
  // nothing here, so the byte comparison also pins which fields a default leaves out.
  model_graph_nodes::InterpolateOp interpolate;
  interpolate.mutable_input()->set_id(image);
  interpolate.mutable_input()->set_is_set(true);
  interpolate.set_fac(2.0);
  interpolate.set_interpolation(2);
  interpolate.set_antialias(true);
  model_graph_nodes::CVMatFromRGBOp solid;  // b = 0 stays off the wire
  solid.set_width(640);
  solid.set_height(480);
  solid.set_r(255);
  solid.set_g(128);
  EXPECT_EQ(kesto::InterpolateOp::make<0>(FilterInputs::node_of(in.image), 2.0, ml::INTERP_BILINEAR, false, true)
                ->serialize_params(),
            interpolate.SerializeAsString());
  // Width and height are given as 640 and 480 and must appear in that order in the message.
  EXPECT_EQ(ops::CVMatFromRGBOp(640, 480, 255, 128, 0).get_node()->serialize_params(), solid.SerializeAsString());
}

TEST(FilterNodeClasses, DescriptionsAnnounceWhatTheRunsProduce) {
  const FilterInputs in;
  const std::string image = "1x3x6x8 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU";
  struct Case {
    const char* what;
    std::function<std::shared_ptr<BaseNodeOp>()> build;
    std::string expected;
  };
  // Factor 0.5 on 481 × 641 gives 240.5 × 320.5, truncated to 240 × 320. Factor 1.5 on 480 × 640
  // gives 720 × 960 and keeps HWC. An order without a height keeps the input's sizes.
  const Case cases[] = {
      {"factor 0.5 truncates", [&] { return kesto::InterpolateOp::make<0>(FilterInputs::node_of(rand({1, 3, 481, 641}, ml::BCHW)), 0.5, ml::INTERP_BILINEAR, false, false); },
       "1x3x240x320 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU"},
      {"factor 1.5 on HWC", [&] { return kesto::InterpolateOp::make<0>(FilterInputs::node_of(rand({480, 640, 3}, ml::HWC)), 1.5, ml::INTERP_BICUBIC, false, false); },
       "720x960x3 HWC FLOAT_32 RGB ZERO_TO_ONE CPU"},
      {"factor on an order without height keeps the input's", [&] { return kesto::InterpolateOp::make<0>(FilterInputs::node_of(rand({1, 8}, ml::BC)), 0.5, ml::INTERP_BILINEAR, false, false); },
       "1x8 BC FLOAT_32 RGB ZERO_TO_ONE CPU"},
      {"to a size", [&] { return ops::Interpolate2DOp(in.image, 12, 5, ml::INTERP_BICUBIC, true, false).get_node(); },
       "1x3x12x5 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU"},
      {"to a size, BHWC", [&] { return ops::Interpolate2DOp(rand({1, 100, 200, 3}, ml::BHWC), 256, 512, ml::INTERP_BILINEAR, false, false).get_node(); },
       "1x256x512x3 BHWC FLOAT_32 RGB ZERO_TO_ONE CPU"},
      {"-1..1 keeps the range tag", [&] { return kesto::NormalizeMinusOneOneOp::make<0>(FilterInputs::node_of(in.image)); }, image},
      {"imagenet", [&] { return ops::NormalizeImagenetOp(in.image).get_node(); }, "1x3x6x8 BCHW FLOAT_32 RGB IMAGENET CPU"},
      {"unpremultiply", [&] { return ops::UnpremulOp(in.argb).get_node(); }, "1x4x6x8 BCHW FLOAT_32 ARGB ZERO_TO_ONE CPU"},
      {"colorize a grey HWC image", [&] { return ops::ColorizeOp(rand({6, 8, 1}, ml::HWC, ml::R), 2).get_node(); },
       "1x3x6x8 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU"},
      {"vector blur of a double image", [&] { return ops::VectorBlurForward(std::make_shared<ops::ZerosOp>(std::vector<int64_t>{1, 3, 6, 8}, ml::BCHW, ml::CPU, ml::FLOAT_64, ml::RGB), in.field, 3, 0, 1.0, 0.0).get_node(); },
       "1x3x6x8 BCHW FLOAT_32 RGB ZERO_TO_ONE CPU"},
      {"smoothing tags CHW", [&] { return kesto::Smooth1D2ChannelsOp::make<0>(FilterInputs::node_of(in.sequence), 3); },
       "9x3x2 CHW FLOAT_32 ARBITRARY_CHANNELS ZERO_TO_ONE CPU"},
      {"lookup table of 17", [] { return ops::LutCubeOp(17).get_node(); }, "17x3x17x17 BCHW FLOAT_32 RGB UNKNOWN_VALUE_RANGE CPU"},
      {"solid colour in 0..255", [] { return ops::CVMatFromRGBOp(640, 480, 255, 128, 0).get_node(); },
       "1x3x480x640 BCHW FLOAT_32 RGB ZERO_TO_255 CPU"},
      {"dilate", [&] { return ops::DilateOp(in.image, 3).get_node(); }, image},
      {"blur", [&] { return ops::GaussianBlurOp(in.image, 15).get_node(); }, image},
      {"alpha over: the canvas's", [&] { return ops::AlphaOverOp(in.image, in.argb).get_node(); }, image},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.build()), c.expected) << c.what;
}

TEST(FilterNodeClasses, DescriptionsThatCannotBeResizedAreRefused) {
  const Handle integer = std::make_shared<ops::BaseOp>(kesto::FromIntOp::make<0>(3));
  // Wraps an input in a call that tries a 4 × 4 resize and returns "built" if nothing throws.
  // outcome turns the call into text, either "built" or the exception's kind and message.
  const auto resize = [](Handle input) {
    return [input] {
      ops::Interpolate2DOp(input, 4, 4, ml::INTERP_BILINEAR, false, false);
      return std::string("built");
    };
  };
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"not a tensor", resize(integer), "exception / 4 cannot set order in interpolate"},
      {"order without a height", resize(rand({1, 8}, ml::BC)), "invalid_argument: not implemented in getheight"},
      {"fewer sizes than the order needs", resize(rand({4, 5}, ml::BCHW)),
       "invalid_argument: description has fewer sizes than its order needs / 4 a description of 2 sizes has no "
       "height 2 or width 3 for order BCHW"},
      {"no input", resize(nullptr), ""},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.call);
    // An empty expectation accepts any failure and only forbids the null input from being built.
    if (c.expected.empty()) {
      EXPECT_NE(got, "built") << c.what;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

}  // namespace
