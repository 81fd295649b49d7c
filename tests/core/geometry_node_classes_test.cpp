// Geometry, point, feature, drawing, canvas and prediction normalisation
// node classes in the build without evaluation: hashes from the byte rule,
// rebuilding from their messages under every constructor index, and the
// descriptions that announce what the runs produce.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "computation_graph/node_registry.h"
#include "geometry_node_cases.h"
#include "computation_graph/ops/filter_ops.h"
#include "ml_core/layout.h"

namespace {

using kesto::BaseNodeOp;
using kesto::NodePtr;
using kesto::testing::GeometryInputs;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;

// Same format as the filter tests' helper minus the device, e.g. "1x3x24x32 BCHW FLOAT_32 RGB
// ZERO_TO_ONE".
std::string described(const std::shared_ptr<BaseNodeOp>& node) {
  const auto& options = node->element_options_ref();
  if (!options.has_meta_tensor()) return "not a tensor";
  const auto& meta = options.meta_tensor();
  std::string text;
  for (const auto& dimension : meta.sizes()) text += (text.empty() ? "" : "x") + std::to_string(dimension.size());
  return text + " " + ml::orderName(meta.order()) + " " + ml::dataTypeName(meta.data_type()) + " " +
         ml::colorFormatName(meta.color_format()) + " " + ml::valueRangeName(meta.normalization().norm());
}

TEST(GeometryNodeClasses, EveryConstructorHashesItsTypeNameInputsAndParameters) {
  const GeometryInputs in;
  // Unlike the filter cases, each case names its constructor index, which the node must report.
  for (const auto& c : kesto::testing::geometry_node_cases(in)) {
    const auto node = c.build();
    ASSERT_TRUE(node) << c.what;
    EXPECT_EQ(node->get_op_name(), c.op_name) << c.what;
    EXPECT_EQ(node->get_constructor_index(), c.constructor) << c.what;
    EXPECT_FALSE(node->is_memory_fetcher()) << c.what;
    EXPECT_TRUE(c.expected_hash() == node->hash()) << c.what;
  }
}

TEST(GeometryNodeClasses, RebuiltFromTheirMessagesEqualAndDescribedAlike) {
  const GeometryInputs in;
  kesto::NodeIdMap ids;
  for (const auto& handle : in.all()) ids[GeometryInputs::node_of(handle)->get_node_number()] = GeometryInputs::node_of(handle);
  for (const auto& c : kesto::testing::geometry_node_cases(in)) {
    const auto node = c.build();
    const auto* type = kesto::NodeRegistry::find(c.op_name);
    ASSERT_NE(type, nullptr) << c.what;
    std::string problem;
    EXPECT_TRUE(type->matches_message(&problem)) << problem;
    // NormPredOp registers five constructors; every other class here registers one.
    EXPECT_EQ(type->constructor_count, std::string(c.op_name) == "NormPredOp" ? 5 : 1) << c.what;
    std::unique_ptr<google::protobuf::Message> message(type->prototype().New());
    ASSERT_TRUE(message->ParseFromString(node->serialize_params())) << c.what;
    // Rebuilt under the case's own constructor index, which must survive the round trip, as it
    // decides which inputs the node holds.
    const NodePtr rebuilt = type->rebuild(*message, ids, c.constructor);
    ASSERT_TRUE(rebuilt) << c.what;
    EXPECT_EQ(rebuilt->get_constructor_index(), c.constructor) << c.what;
    EXPECT_TRUE(rebuilt->is_equal(node.get())) << c.what;
    EXPECT_TRUE(node->is_equal(rebuilt.get())) << c.what;
    EXPECT_EQ(rebuilt->hash(), node->hash()) << c.what;
    EXPECT_EQ(rebuilt->serialize_params(), node->serialize_params()) << c.what;
    EXPECT_EQ(rebuilt->element_options_ref().SerializeAsString(), node->element_options_ref().SerializeAsString())
        << c.what;
    // constructor_count is one past the last valid index, so rebuild must return null for it.
    EXPECT_EQ(type->rebuild(*message, ids, type->constructor_count), nullptr) << c.what;
  }
}

TEST(GeometryNodeClasses, DescriptionsAnnounceWhatTheRunsProduce) {
  const GeometryInputs in;
  const std::string image = "1x3x24x32 BCHW FLOAT_32 RGB ZERO_TO_ONE";
  // Four-channel ARGB bytes, so the paste case shows that type, channels and format come through
  // to the canvas.
  const auto bytes = std::make_shared<ops::ZerosOp>(std::vector<int64_t>{1, 4, 10, 20}, ml::BCHW, ml::CPU,
                                                    ml::KESTO_BYTE, ml::ARGB);
  // A solid colour of width 20 and height 10, described as 1x3x10x20 and tagged ZERO_TO_255. The
  // normalisation cases show when that tag is kept.
  const std::shared_ptr<ops::BaseOp> solid = std::make_shared<ops::CVMatFromRGBOp>(20, 10, 1, 2, 3);
  struct Case {
    const char* what;
    std::function<std::shared_ptr<BaseNodeOp>()> build;
    std::string expected;
  };
  const Case cases[] = {
      // The run makes bytes in 0..255.
      {"text", [] { return ops::WriteTextOp("hi", 640, 480).get_node(); }, "1x3x480x640 BCHW KESTO_BYTE RGB ZERO_TO_255"},
      // Four channels, as the run joins four-channel zero blocks.
      {"paste", [&] { return ops::PasteIntoCanvasOP(bytes, 0, 0, 10, 20, 1920, 1080).get_node(); },
       "1x4x1080x1920 BCHW KESTO_BYTE ARGB ZERO_TO_ONE"},
      {"normalise by own extremes", [&] { return ops::NormalizeToZeroOneOP(solid).get_node(); }, "1x3x10x20 BCHW FLOAT_32 RGB ZERO_TO_ONE"},
      {"normalise onto 0..1", [&] { return ops::NormalizeToZeroOneOP(in.image, 0.2, 0.8).get_node(); }, image},
      {"normalise onto -1..1 keeps the range", [&] { return ops::NormalizeToZeroOneOP(solid, 0.0, 255.0, -1.0, 1.0).get_node(); },
       "1x3x10x20 BCHW FLOAT_32 RGB ZERO_TO_255"},
      {"target nodes keep the range", [&] { return ops::NormalizeToZeroOneOP(solid, 0.0, 255.0, in.low, in.high).get_node(); },
       "1x3x10x20 BCHW FLOAT_32 RGB ZERO_TO_255"},
      {"source nodes onto 0..1", [&] { return ops::NormalizeToZeroOneOP(solid, in.low, in.high, 0.0, 1.0).get_node(); },
       "1x3x10x20 BCHW FLOAT_32 RGB ZERO_TO_ONE"},
      {"alignment: the image to warp", [&] { return ops::AlignImagesOp(in.image, in.argb, 0.5f, 100, 4).get_node(); }, image},
      {"points", [&] { return ops::DrawPointsOp(in.image, in.points, 32.0f, 24.0f, 2).get_node(); }, image},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.build()), c.expected) << c.what;
}

TEST(GeometryNodeClasses, NormalisationChildrenAndCountsFollowTheConstructor) {
  const GeometryInputs in;
  // With bounds given only as numbers, the node keeps its single image input as its only child.
  const auto all_nodes = ops::NormalizeToZeroOneOP(in.image, 0.2, 0.8).get_node();
  EXPECT_EQ(all_nodes->get_children().size(), 1u);
  // make<2> takes five nodes, and the children keep the argument order, so the fourth child is the
  // ARGB input.
  const auto five = kesto::NormPredOp::make<2>(GeometryInputs::node_of(in.image), GeometryInputs::node_of(in.low),
                                               GeometryInputs::node_of(in.high), GeometryInputs::node_of(in.argb),
                                               GeometryInputs::node_of(in.points));
  const auto children = five->get_children();
  ASSERT_EQ(children.size(), 5u);
  EXPECT_EQ(children[3], in.argb->get_node());
  // The count is six, one above the five children.
  EXPECT_EQ(ops::BaseOp(five).get_n_nodes(), 6);
  // Only this node's flags are consulted.
  const auto plain = ops::NormalizeToZeroOneOP(in.image).get_node();
  const auto numbers = ops::NormalizeToZeroOneOP(in.image, 0.0, 1.0, 0.0, 1.0).get_node();
  // Equality here depends on which side is asked: plain equals numbers, numbers does not equal
  // plain, and the hashes differ. A change to either flag handling must keep all three results.
  EXPECT_TRUE(plain->is_equal(numbers.get()));
  EXPECT_FALSE(numbers->is_equal(plain.get()));
  EXPECT_FALSE(plain->hash() == numbers->hash());
}

// Hosts built against the library may copy and destroy these handles
// through the library's own symbols.
TEST(GraphBuildingClasses, CopyConstructorAndDestructorAreExported) {
  const char* names[] = {
      "_ZN5kesto3ops20NormalizeToZeroOneOPC1ERKS1_", "_ZN5kesto3ops20NormalizeToZeroOneOPD1Ev",
      "_ZN5kesto3ops7ZerosOpC1ERKS1_",               "_ZN5kesto3ops7ZerosOpD1Ev",
      "_ZN5kesto3ops11InferenceOpC1ERKS1_",          "_ZN5kesto3ops11InferenceOpD1Ev",
  };
  // dlsym with RTLD_DEFAULT searches the global symbols of the objects already loaded. A null
  // result means the handle's copy constructor or destructor is not exported for hosts to link
  // against.
  for (const char* name : names) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

}  // namespace
