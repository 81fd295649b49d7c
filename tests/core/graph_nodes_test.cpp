// The node pattern and the value nodes, in the build without evaluation:
// hashes worked out from the byte rule, equality, counting, children,
// parameter messages, rebuilding, descriptions and the public handle.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/geometry_nodes.h"
#include "computation_graph/nodes/value_nodes.h"
#include "computation_graph/ops/graph_inputs.h"
#include "computation_graph/ops/value_ops.h"
#include "failure.h"
#include "graph_test_nodes.h"
#include "ml_core/kesto_index.h"
#include "reference_hash.h"

namespace {

using kesto::BaseNodeOp;
using kesto::NodeList;
using kesto::NodePtr;
using kesto::ml_core::KestoHash;
using kesto::testing::failureOf;
using kesto::testing::ListNode;
using kesto::testing::PairNode;
using kesto::testing::ReferenceHash;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;

// Constructs the handle class Op from the arguments and returns only its node. Table cases can
// then build through the public handle types and inspect the node, while the returned shared
// pointer outlives the temporary handle.
template <class Op, class... A>
std::shared_ptr<BaseNodeOp> built(A&&... args) {
  return Op(std::forward<A>(args)...).get_node();
}

// Leaf node built through FromIntOp's constructor 0. Tests use it wherever they need small,
// distinct inputs.
NodePtr int_node(int v) { return kesto::FromIntOp::make<0>(v); }

// Each expected value is assembled independently by ReferenceHash: the class's type-name
// characters first, then each set parameter in order. A change to the byte rule or to the
// parameter order of any value node fails here.
TEST(GraphNodeHash, ValueNodesHashTheirTypeNameAndSetParameters) {
  // Kept as a named float so the expected hash is fed the negative-zero bit pattern itself.
  const float minus_zero = -0.0f;
  const std::vector<int64_t> list = {1, -2, 3};
  struct Case {
    const char* what;
    std::function<std::shared_ptr<BaseNodeOp>()> build;
    ReferenceHash expected;
  };
  // Bool, float and the FromSimpleValueOp cases all hash under the one class name, so only the
  // parameter bytes separate them. For example, true mixes one byte while int 1 mixes four. The
  // empty int list mixes the name alone.
  const Case cases[] = {
      {"none", [] { return built<ops::NoneOp>(); }, ReferenceHash().chars("N5kesto6NoneOpE")},
      {"int 7", [] { return built<ops::FromIntOp>(7); }, ReferenceHash().chars("N5kesto9FromIntOpE").value(int32_t{7})},
      {"int -1", [] { return built<ops::FromIntOp>(-1); },
       ReferenceHash().chars("N5kesto9FromIntOpE").value(int32_t{-1})},
      {"bool", [] { return built<ops::FromBoolOp>(true); },
       ReferenceHash().chars("N5kesto17FromSimpleValueOpE").value(uint8_t{1})},
      {"float 0.5", [] { return built<ops::FromFloatOp>(0.5f); },
       ReferenceHash().chars("N5kesto17FromSimpleValueOpE").value(0.5f)},
      {"float -0.0", [] { return built<ops::FromFloatOp>(-0.0f); },
       ReferenceHash().chars("N5kesto17FromSimpleValueOpE").value(minus_zero)},
      {"simple int", [] { return kesto::FromSimpleValueOp::make<1>(1); },
       ReferenceHash().chars("N5kesto17FromSimpleValueOpE").value(int32_t{1})},
      {"simple double", [] { return kesto::FromSimpleValueOp::make<3>(0.1); },
       ReferenceHash().chars("N5kesto17FromSimpleValueOpE").value(0.1)},
      {"int list", [&] { return built<ops::FromIntListOp>(list); },
       ReferenceHash().chars("N5kesto13FromIntListOpE").value(int64_t{1}).value(int64_t{-2}).value(int64_t{3})},
      {"empty int list", [] { return built<ops::FromIntListOp>(std::vector<int64_t>{}); },
       ReferenceHash().chars("N5kesto13FromIntListOpE")},
      {"text", [] { return built<ops::FromTextOp>("a b"); },
       ReferenceHash().chars("N5kesto10FromTextOpE").chars("a b")},
      {"device", [] { return kesto::FromDeviceOp::make<0>(ml::MPS); },
       ReferenceHash().chars("N5kesto12FromDeviceOpE").value(int32_t{2})},
  };
  for (const auto& c : cases) {
    auto node = c.build();
    // Compares against the reference value on the first call.
    EXPECT_TRUE(c.expected == node->hash()) << c.what;
    // The repeated call must give the same value, so keeping the hash after the first computation
    // must not change it.
    EXPECT_TRUE(c.expected == node->hash()) << c.what << " (stored hash)";
  }
  // The bytes are mixed, not the numeric value, so 0.0f and -0.0f hash apart even though node
  // equality treats them as equal.
  EXPECT_NE(built<ops::FromFloatOp>(0.0f)->hash(), built<ops::FromFloatOp>(-0.0f)->hash());
}

// An input contributes its own hash, not its contents, in parameter order. An unset optional input
// adds nothing and a repeated input is mixed once per occurrence. A list parameter mixes each
// element's hash and then the following scalars. An unset colour adds nothing, while a set one
// adds an int32.
TEST(GraphNodeHash, InputsMixTheirHashesSetParametersOnly) {
  auto a = int_node(1);
  auto b = int_node(2);
  // Each case copies one of these name-only prefixes and extends the copy, so the prefixes
  // themselves stay unchanged.
  const auto pair_name = ReferenceHash().chars("N5kesto7testing8PairNodeE");
  const auto list_name = ReferenceHash().chars("N5kesto7testing8ListNodeE");
  struct Case {
    const char* what;
    NodePtr node;
    ReferenceHash expected;
  };
  const Case cases[] = {
      {"two inputs", PairNode::make<0>(a, b), ReferenceHash(pair_name).hash(a->hash()).hash(b->hash())},
      {"unset second input", PairNode::make<1>(a), ReferenceHash(pair_name).hash(a->hash())},
      {"same input twice", PairNode::make<0>(a, a), ReferenceHash(pair_name).hash(a->hash()).hash(a->hash())},
      {"list, colour unset", ListNode::make<1>(NodeList{b, a}, 3),
       ReferenceHash(list_name).hash(b->hash()).hash(a->hash()).value(int32_t{3})},
      {"list with colour", ListNode::make<0>(NodeList{a}, 3, ml::LAB),
       ReferenceHash(list_name).hash(a->hash()).value(int32_t{3}).value(int32_t{ml::LAB})},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.expected == c.node->hash()) << c.what;

  // Empty lists mix nothing.
  KestoHash untouched;
  kesto::mix_member_into_hash(untouched, NodeList{});
  kesto::mix_member_into_hash(untouched, std::vector<int64_t>{});
  kesto::mix_member_into_hash(untouched, std::vector<int>{});
  // Since nothing is mixed for an empty list, an empty list parameter hashes like no parameter at
  // all. This is why the empty int list case above expects the class name alone.
  EXPECT_EQ(untouched, KestoHash());
}

// set_hash replaces the node's hash both before any hash() call and after the node has already
// computed its own.
TEST(GraphNodeHash, SetHashCountsWhenEverItIsCalled) {
  const KestoHash given(1, 2, 3, 4);
  ops::FromIntOp before_hash(5);
  before_hash.set_hash(given);
  EXPECT_EQ(before_hash.hash(), given);

  ops::FromIntOp after_hash(5);
  const KestoHash own = after_hash.hash();
  after_hash.set_hash(given);
  EXPECT_EQ(after_hash.hash(), given);
  // Shows that the override really changed the value rather than matching the computed hash by
  // chance.
  EXPECT_NE(own, given);
}

// Nodes are equal when they have the same class and equal values for the parameters the left node
// has set; inputs are compared as subgraphs, not by pointer. Parameters compare with ==, so NaN
// never equals itself even on the same node, while 0.0 equals -0.0. For the colour cases, the left
// node has colour unset and so ignores it, giving true. The right node has LAB set and compares it
// with the left's default. That default matches RGB but not LAB, hence the one-sided result.
TEST(GraphNodeEquality, SameClassAndThisNodesSetParameters) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto a = int_node(1);
  auto a_twin = int_node(1);
  auto nan_node = kesto::FromSimpleValueOp::make<2>(nan);
  struct Case {
    const char* what;
    NodePtr left;
    NodePtr right;
    bool left_equals_right;
    bool right_equals_left;
  };
  const Case cases[] = {
      {"equal ints", int_node(3), int_node(3), true, true},
      {"different ints", int_node(3), int_node(4), false, false},
      {"no parameters", kesto::NoneOp::make<0>(), kesto::NoneOp::make<0>(), true, true},
      {"different classes", int_node(1), kesto::FromSimpleValueOp::make<1>(1), false, false},
      {"bool true against int 1", kesto::FromSimpleValueOp::make<0>(true), kesto::FromSimpleValueOp::make<1>(1), false,
       false},
      {"NaN against itself", nan_node, nan_node, false, false},
      {"0.0 against -0.0", kesto::FromSimpleValueOp::make<2>(0.0f), kesto::FromSimpleValueOp::make<2>(-0.0f), true,
       true},
      {"equal subgraphs, other nodes", PairNode::make<0>(a, int_node(2)), PairNode::make<0>(a_twin, int_node(2)), true,
       true},
      {"different subgraphs", PairNode::make<0>(a, int_node(2)), PairNode::make<0>(a, int_node(9)), false, false},
      {"unset colour against LAB", ListNode::make<1>(NodeList{a}, 1), ListNode::make<0>(NodeList{a}, 1, ml::LAB), true,
       false},
      {"unset colour against RGB (0)", ListNode::make<1>(NodeList{a}, 1), ListNode::make<0>(NodeList{a}, 1, ml::RGB),
       true, true},
      {"lists in other order", ListNode::make<1>(NodeList{a, int_node(2)}, 1),
       ListNode::make<1>(NodeList{int_node(2), a}, 1), false, false},
  };
  for (const auto& c : cases) {
    // Both directions are checked because the relation is not symmetric when the two sides set
    // different parameters.
    EXPECT_EQ(c.left->is_equal(c.right.get()), c.left_equals_right) << c.what;
    EXPECT_EQ(c.right->is_equal(c.left.get()), c.right_equals_left) << c.what;
  }
  // A null argument yields false rather than being dereferenced.
  EXPECT_FALSE(a->is_equal(nullptr));
}

// get_n_nodes counts the distinct nodes reachable from the handle, each once however many paths
// reach it. In the diamond, shared, left, right and the root give 4. Repeating the call checks
// that no visited marks survive between counts.
TEST(GraphNodeCounting, EveryCountSeesEachNodeOnce) {
  auto shared = int_node(1);
  auto left = PairNode::make<1>(shared);
  auto right = PairNode::make<1>(shared);
  ops::BaseOp diamond(PairNode::make<0>(left, right));
  EXPECT_EQ(diamond.get_n_nodes(), 4);
  EXPECT_EQ(diamond.get_n_nodes(), 4);

  // Counting a subgraph gives left plus shared, 2, and does not disturb the count taken from the
  // diamond's root.
  ops::BaseOp inner(left);
  EXPECT_EQ(inner.get_n_nodes(), 2);
  EXPECT_EQ(diamond.get_n_nodes(), 4);

  ops::BaseOp twice(PairNode::make<0>(shared, shared));
  EXPECT_EQ(twice.get_n_nodes(), 2);
  // The root, shared and left give 3: left's own child is shared, which is already counted.
  ops::BaseOp list(ListNode::make<1>(NodeList{shared, left, shared}, 0));
  EXPECT_EQ(list.get_n_nodes(), 3);
}

// get_children lists the inputs in parameter order, keeps repeats and skips unset inputs; a value
// node has none.
TEST(GraphNodeChildren, InputsInParameterOrderWithRepeats) {
  auto a = int_node(1);
  auto b = int_node(2);
  struct Case {
    const char* what;
    NodePtr node;
    std::vector<NodePtr> expected;
  };
  const Case cases[] = {
      {"value node", int_node(3), {}},
      {"pair", PairNode::make<0>(b, a), {b, a}},
      {"same input twice", PairNode::make<0>(a, a), {a, a}},
      {"unset input", PairNode::make<1>(b), {b}},
      {"list", ListNode::make<1>(NodeList{a, b, a}, 0), {a, b, a}},
  };
  for (const auto& c : cases) {
    auto children = c.node->get_children();
    ASSERT_EQ(children.size(), c.expected.size()) << c.what;
    // The comparison is on pointers, so the very same node objects must come back.
    for (std::size_t i = 0; i < children.size(); ++i) EXPECT_EQ(children[i], c.expected[i]) << c.what << " " << i;
  }
}

// A null input is rejected while the node is being built. The invalid_argument text names the op
// as the node reports it (MaxInTensorsOp for PairNode, CatOp for ListNode) and the parameter. The
// same text is the last log entry, at level 4.
TEST(GraphNodeRefusal, EmptyInputsAreRefusedWhenTheNodeIsBuilt) {
  auto a = int_node(1);
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string kind;
    std::string text;
  };
  // input_node tells a null handle apart from a handle that holds no node. input_nodes checks each
  // entry, so one null anywhere in the list fails with the single-handle message.
  const Case cases[] = {
      {"empty input", [&] { PairNode::make<0>(a, NodePtr()); }, "invalid_argument",
       "MaxInTensorsOp: input 'input_1' holds no node"},
      {"empty list entry", [&] { ListNode::make<1>(NodeList{a, nullptr}, 0); }, "invalid_argument",
       "CatOp: input 'inputs' holds no node"},
      {"null handle", [] { ops::input_node(nullptr); }, "invalid_argument", "graph input is a null handle"},
      {"handle without node", [] { ops::input_node(std::make_shared<ops::BaseOp>()); }, "invalid_argument",
       "graph input handle holds no node"},
      {"null handle in a list",
       [&] { ops::input_nodes({std::make_shared<ops::BaseOp>(a), nullptr}); }, "invalid_argument",
       "graph input is a null handle"},
  };
  for (const auto& c : cases) {
    // failureOf runs the callable and reports the exception kind, its text and the log lines
    // written meanwhile.
    const auto f = failureOf(c.build);
    EXPECT_EQ(f.kind, c.kind) << c.what;
    EXPECT_EQ(f.what, c.text) << c.what;
    ASSERT_FALSE(f.log.empty()) << c.what;
    EXPECT_EQ(f.log.back().level, 4) << c.what;
    EXPECT_EQ(f.log.back().text, c.text) << c.what;
  }
}

// Texts reach the worker as schema strings, which must be UTF-8; any other
// text is refused when the node is built, before anything is sent or run, so
// in-process and remote evaluation agree.
TEST(GraphNodeRefusal, TextsThatAreNotUtf8AreRefusedWhenTheNodeIsBuilt) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // The empty string counts as valid, and each rejected case breaks a different encoding rule
  // named by its label.
  const Case cases[] = {
      {"ASCII", "a cat", true},
      {"empty", "", true},
      {"two- to four-byte characters", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true},
      {"stray byte", "ab\xff", false},
      {"cut-off character", "caf\xc3", false},
      {"encoded surrogate", "\xed\xa0\x80", false},
      {"overlong encoding", "\xc0\xaf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both constructors apply the same check, with the message prefixed by the class name.
    // WriteTextOp's other two arguments stay fixed so only the text varies.
    const std::vector<std::pair<std::string, std::function<void()>>> builds = {
        {"FromTextOp", [&] { ops::FromTextOp op(c.text); }},
        {"WriteTextOp", [&] { kesto::WriteTextOp::make<0>(c.text, 16, 8); }},
    };
    for (const auto& [name, build] : builds) {
      const auto f = failureOf(build);
      if (c.accepted) {
        // An accepted text must raise nothing at all; printing f.what shows any unexpected
        // failure.
        EXPECT_EQ(f.kind, "none") << name << ": " << f.what;
        continue;
      }
      const std::string text = name + ": parameter 'text' is not valid UTF-8";
      EXPECT_EQ(f.kind, "invalid_argument") << name;
      EXPECT_EQ(f.what, text);
      ASSERT_FALSE(f.log.empty()) << name;
      EXPECT_EQ(f.log.back().level, 4);
      EXPECT_EQ(f.log.back().text, text);
    }
  }
}

// serialize_params returns the bytes of the node's protobuf message. Expected values are either
// literal bytes or the generated message filled by hand and serialized. An input is written as the
// referenced node's number plus is_set.
TEST(GraphNodeParams, MessagesCarryEveryParameterAndPresentInputIds) {
  auto a = int_node(1);
  auto b = int_node(2);

  model_graph_nodes::MaxInTensorsOp pair;
  pair.mutable_input_0()->set_id(a->get_node_number());
  pair.mutable_input_0()->set_is_set(true);
  pair.mutable_input_1()->set_id(b->get_node_number());
  pair.mutable_input_1()->set_is_set(true);
  model_graph_nodes::MaxInTensorsOp half_pair;
  half_pair.mutable_input_0()->set_id(b->get_node_number());
  half_pair.mutable_input_0()->set_is_set(true);
  // Touching the submessage makes it present with default fields. PairNode writes an unset input
  // the same way, as a present but empty entry.
  half_pair.mutable_input_1();
  model_graph_nodes::CatOp list;
  // List entries set only the id; is_set stays at its default.
  list.add_inputs()->set_id(a->get_node_number());
  list.add_inputs()->set_id(b->get_node_number());
  // The dimension is the integer ListNode was built with, 4 in the matching case.
  list.set_dimension(4);
  model_graph_nodes::FromSimpleValueOp float_value;
  float_value.set_value_float(1.5f);
  model_graph_nodes::FromIntListOp int_list;
  for (int64_t v : {5, -6}) int_list.add_int_list(v);

  struct Case {
    const char* what;
    NodePtr node;
    std::string expected;
  };
  const Case cases[] = {
      {"no parameters", kesto::NoneOp::make<0>(), ""},
      {"int 7", int_node(7), std::string("\x08\x07", 2)},
      {"int 0 is not on the wire", int_node(0), ""},
      {"float", kesto::FromSimpleValueOp::make<2>(1.5f), float_value.SerializeAsString()},
      {"int list", kesto::FromIntListOp::make<0>(std::vector<int64_t>{5, -6}), int_list.SerializeAsString()},
      {"text", kesto::FromTextOp::make<0>(std::string("hi")), std::string("\x0a\x02hi", 4)},
      {"device", kesto::FromDeviceOp::make<0>(ml::MPS), std::string("\x08\x02", 2)},
      {"two inputs", PairNode::make<0>(a, b), pair.SerializeAsString()},
      {"unset input present but empty", PairNode::make<1>(b), half_pair.SerializeAsString()},
      {"list entries carry ids only", ListNode::make<1>(NodeList{a, b}, 4), list.SerializeAsString()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node->serialize_params(), c.expected) << c.what;
}

// Round trip: serialize, parse into an empty message of the node's type, then rebuild with the id
// map and the same constructor index. The result must be a new node that matches the original in
// class, parameters, hash, bytes and description. Value nodes are found in NodeRegistry by message
// name, and the test nodes use their own static rebuild.
TEST(GraphNodeParams, RebuildingFromTheMessageGivesAnEqualNode) {
  auto a = int_node(1);
  auto b = int_node(2);
  // Maps node numbers back to nodes so that input ids in the parsed messages resolve to a and b.
  const kesto::NodeIdMap ids = {{a->get_node_number(), a}, {b->get_node_number(), b}};
  const std::vector<std::pair<NodePtr, const google::protobuf::Message*>> nodes = {
      {kesto::NoneOp::make<0>(), &model_graph_nodes::NoneOp::default_instance()},
      {int_node(-3), &model_graph_nodes::FromIntOp::default_instance()},
      {kesto::FromSimpleValueOp::make<3>(0.25), &model_graph_nodes::FromSimpleValueOp::default_instance()},
      {kesto::FromIntListOp::make<0>(std::vector<int64_t>{1, 2}), &model_graph_nodes::FromIntListOp::default_instance()},
      {kesto::FromTextOp::make<0>(std::string("x")), &model_graph_nodes::FromTextOp::default_instance()},
      {kesto::FromDeviceOp::make<0>(ml::CUDA), &model_graph_nodes::FromDeviceOp::default_instance()},
      {PairNode::make<0>(a, b), &model_graph_nodes::MaxInTensorsOp::default_instance()},
      {ListNode::make<0>(NodeList{b, a}, 2, ml::BGR), &model_graph_nodes::CatOp::default_instance()},
  };
  for (const auto& [node, prototype] : nodes) {
    // New() yields an empty message of the prototype's type, owned here.
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    ASSERT_TRUE(message->ParseFromString(node->serialize_params()));
    const std::string name = prototype->GetDescriptor()->name();
    NodePtr rebuilt;
    if (name == "MaxInTensorsOp") {
      rebuilt = PairNode::rebuild(*message, ids, node->get_constructor_index());
    } else if (name == "CatOp") {
      rebuilt = ListNode::rebuild(*message, ids, node->get_constructor_index());
    } else {
      const auto* type = kesto::NodeRegistry::find(name);
      ASSERT_NE(type, nullptr) << name;
      rebuilt = type->rebuild(*message, ids, node->get_constructor_index());
    }
    ASSERT_TRUE(rebuilt) << name;
    // Rebuilding creates a fresh node, so it receives a new node number.
    EXPECT_NE(rebuilt->get_node_number(), node->get_node_number()) << name;
    EXPECT_EQ(rebuilt->get_constructor_index(), node->get_constructor_index()) << name;
    EXPECT_TRUE(rebuilt->is_equal(node.get())) << name;
    EXPECT_EQ(rebuilt->hash(), node->hash()) << name;
    EXPECT_EQ(rebuilt->serialize_params(), node->serialize_params()) << name;
    EXPECT_EQ(rebuilt->get_element_options().SerializeAsString(), node->get_element_options().SerializeAsString())
        << name;
  }

  const auto* type = kesto::NodeRegistry::find("FromIntOp");
  ASSERT_NE(type, nullptr);
  model_graph_nodes::FromIntOp empty;
  // For FromIntOp, constructor indices 1 and -1 give null instead of a node or an exception.
  for (int index : {1, -1}) EXPECT_EQ(type->rebuild(empty, ids, index), nullptr) << index;

  // An input that names a node the graph does not hold is refused.
  model_graph_nodes::MaxInTensorsOp dangling;
  dangling.mutable_input_0()->set_id(a->get_node_number());
  dangling.mutable_input_0()->set_is_set(true);
  // -77 is not a key in ids, so this input cannot be resolved. The refusal uses the same text as
  // an empty input at construction.
  dangling.mutable_input_1()->set_id(-77);
  dangling.mutable_input_1()->set_is_set(true);
  const auto f = failureOf([&] { PairNode::rebuild(dangling, ids, 0); });
  EXPECT_EQ(f.kind, "invalid_argument");
  EXPECT_EQ(f.what, "MaxInTensorsOp: input 'input_1' holds no node");
}

// Lookup is by exact name: a different case, a trailing space, a prefix and the empty string all
// miss. Every registered type must match its message, and its prototype must carry the type's
// descriptor. The two test nodes are checked directly.
TEST(GraphNodeRegistry, ValueNodesAreRegisteredAndMatchTheirMessages) {
  for (const char* name : {"FromIntListOp", "NoneOp", "FromIntOp", "FromSimpleValueOp", "FromDeviceOp", "FromTextOp"}) {
    EXPECT_NE(kesto::NodeRegistry::find(name), nullptr) << name;
  }
  for (const char* name : {"fromintop", "FromIntOp ", "Fro", ""}) EXPECT_EQ(kesto::NodeRegistry::find(name), nullptr);
  for (const auto& type : kesto::NodeRegistry::all()) {
    std::string problem;
    EXPECT_TRUE(type.matches_message(&problem)) << problem;
    EXPECT_EQ(type.prototype().GetDescriptor(), type.descriptor());
  }
  std::string problem;
  EXPECT_TRUE(PairNode::matches_message(&problem)) << problem;
  EXPECT_TRUE(ListNode::matches_message(&problem)) << problem;
}

// element_options describe a value node's constant in text form. The int list leaves its values
// out, and the double is stored in float_entry. A node with inputs takes its first input's
// description by default.
TEST(GraphNodeDescription, ValueNodesDescribeTheirConstant) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<BaseNodeOp>()> build;
    std::string expected;
  };
  const Case cases[] = {
      {"int list, values left out", [] { return built<ops::FromIntListOp>(std::vector<int64_t>{1, 2, 3}); },
       "int_list_entry { }"},
      {"none", [] { return built<ops::NoneOp>(); }, "none { }"},
      {"int", [] { return built<ops::FromIntOp>(5); }, "integer_entry: 5"},
      {"bool", [] { return built<ops::FromBoolOp>(true); }, "bool_entry: true"},
      {"float", [] { return built<ops::FromFloatOp>(0.5f); }, "float_entry: 0.5"},
      {"simple int", [] { return kesto::FromSimpleValueOp::make<1>(-4); }, "integer_entry: -4"},
      {"simple double as float", [] { return kesto::FromSimpleValueOp::make<3>(2.5); }, "float_entry: 2.5"},
      {"text", [] { return built<ops::FromTextOp>("hi"); }, "text: \"hi\""},
      {"device", [] { return kesto::FromDeviceOp::make<0>(ml::MPS); }, "device: MPS"},
      {"first input's by default", [] { return PairNode::make<0>(int_node(9), kesto::NoneOp::make<0>()); },
       "integer_entry: 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.build()->element_options_ref().ShortDebugString(), c.expected) << c.what;
  // The double is narrowed to float, so 0.1 compares with its float rounding, not the double.
  EXPECT_EQ(kesto::FromSimpleValueOp::make<3>(0.1)->element_options_ref().float_entry(), static_cast<float>(0.1));
}

// On a FromIntOp handle, order, device, type and colour format still answer with BTCHW, CPU,
// INT_32 and RGB. Sizes, width and height throw because the description holds an integer_entry
// rather than sizes. Each of these logs the same two lines, the first naming the descriptor and
// ending in a newline.
TEST(GraphNodeHandle, QueriesOnANonTensorDescription) {
  ops::FromIntOp handle(3);
  EXPECT_EQ(handle.get_order(), ml::BTCHW);
  EXPECT_EQ(handle.get_device(), ml::CPU);
  EXPECT_EQ(handle.get_type(), ml::INT_32);
  EXPECT_EQ(handle.get_color_format(), ml::RGB);
  for (auto query : std::vector<std::function<void()>>{[&] { handle.get_sizes(); }, [&] { handle.get_width(); },
                                                      [&] { handle.get_height(); }}) {
    const auto f = failureOf(query);
    EXPECT_EQ(f.kind, "exception");
    EXPECT_EQ(kesto::testing::leveled(f.log),
              (std::vector<std::string>{"4 cannot get sizes from descriptor: integer_entry: 3\n",
                                        "4 error getting sizes"}));
  }
}

TEST(GraphNodeHandle, ConstructorIndicesNumbersAndAssignment) {
  ops::FromBoolOp from_bool(true);
  ops::FromFloatOp from_float(1.0f);
  // FromBoolOp uses FromSimpleValueOp's constructor 0 and FromFloatOp uses constructor 2.
  EXPECT_EQ(from_bool.get_node()->get_constructor_index(), 0);
  EXPECT_EQ(from_float.get_node()->get_constructor_index(), 2);
  // Node numbers rise by one per node built, so two nodes built in a row differ by 1.
  EXPECT_EQ(from_float.get_node()->get_node_number(), from_bool.get_node()->get_node_number() + 1);
  EXPECT_EQ(from_bool.get_node()->get_op_name(), "FromSimpleValueOp");

  // Copying and assigning handles shares the node rather than duplicating it. The hash therefore
  // matches, and tagging through target is seen through source.
  ops::BaseOp target = ops::FromIntOp(1);
  ops::BaseOp copy(target);
  EXPECT_EQ(copy.get_node(), target.get_node());
  ops::FromTextOp source("t");
  target = source;
  EXPECT_EQ(target.get_node(), source.get_node());
  EXPECT_EQ(target.hash(), source.hash());

  target.tag_for_caching(true);
  EXPECT_TRUE(source.get_node()->is_tagged_for_caching());
  target.tag_for_caching(false);
  EXPECT_FALSE(source.get_node()->is_tagged_for_caching());

  // A default BaseOp holds no node, so asking for its hash throws invalid_argument.
  const auto f = failureOf([] { ops::BaseOp().hash(); });
  EXPECT_EQ(f.kind, "invalid_argument");
}

// Defaults depend on the sign of the step. An absent or non-negative step gives start 0 and stop
// 2147483647, and an absent step becomes 1. A negative step gives start 2147483647 and stop
// -2147483648. A step of 0 is kept and takes the non-negative defaults.
TEST(GraphIndexEntries, SliceDefaultsFollowTheStep) {
  struct Case {
    std::optional<int64_t> start, stop, step;
    int64_t expected_start, expected_stop, expected_step;
  };
  const Case cases[] = {
      {{}, {}, {}, 0, 2147483647, 1},
      {{}, {}, -1, 2147483647, -2147483648LL, -1},
      {5, {}, -2, 5, -2147483648LL, -2},
      {{}, 10, 0, 0, 10, 0},
      {-3, 4, 2, -3, 4, 2},
  };
  for (const auto& c : cases) {
    const ml::Slice slice(c.start, c.stop, c.step);
    EXPECT_EQ(slice.start, c.expected_start);
    EXPECT_EQ(slice.stop, c.expected_stop);
    EXPECT_EQ(slice.step, c.expected_step);
  }
}

// Entries compare by kind first, then by value; a slice needs all three fields equal. Node handle
// entries never compare equal, even when both hold the same handle. The none kind differs from
// integer 0.
TEST(GraphIndexEntries, EqualityByKind) {
  std::shared_ptr<ops::BaseOp> handle = std::make_shared<ops::FromIntOp>(1);
  struct Case {
    const char* what;
    ml::KestoIndex a, b;
    bool equal;
  };
  const Case cases[] = {
      {"none", ml::KestoIndex(), ml::KestoIndex(), true},
      {"same slice", ml::Slice(1, 4, 1), ml::Slice(1, 4, 1), true},
      {"other step", ml::Slice(1, 4, 1), ml::Slice(1, 4, 2), false},
      {"same integer", int64_t{3}, int64_t{3}, true},
      {"integer against slice", int64_t{3}, ml::Slice(3, 4, 1), false},
      {"same node handle", handle, handle, false},
      {"none against integer 0", ml::KestoIndex(), int64_t{0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;
}

// Each slice field is mixed as an int32 in the order start, step, stop. An integer contributes
// only its low 32 bits, so (1 << 32) + 5 hashes like 5. A node handle contributes its node's hash,
// and the none kind contributes the text marker.
TEST(GraphIndexEntries, HashingAndChildren) {
  auto node = int_node(4);
  auto handle = std::make_shared<ops::BaseOp>(node);
  struct Case {
    const char* what;
    std::vector<ml::KestoIndex> indices;
    ReferenceHash expected;
  };
  const Case cases[] = {
      {"slice mixes start, step, stop", {ml::Slice(0, 10, 2)},
       ReferenceHash().value(int32_t{0}).value(int32_t{2}).value(int32_t{10})},
      {"integer as its low 32 bits", {int64_t{(1LL << 32) + 5}}, ReferenceHash().value(int32_t{5})},
      {"node by its hash", {handle}, ReferenceHash().hash(node->hash())},
      {"new axis as a marker of its own", {ml::KestoIndex()}, ReferenceHash().chars("<new axis>")},
  };
  for (const auto& c : cases) {
    KestoHash hash;
    kesto::mix_member_into_hash(hash, c.indices);
    EXPECT_TRUE(c.expected == hash) << c.what;
  }

  auto other = int_node(5);
  const std::vector<ml::KestoIndex> mixed = {int64_t{1}, handle, ml::Slice(), std::make_shared<ops::BaseOp>(other)};
  // children_of returns the nodes behind handle entries in order and skips integers and slices.
  EXPECT_EQ(kesto::children_of(mixed), (NodeList{node, other}));
}

}  // namespace

#include "computation_graph/graph_serialization.h"
#include "small_stack.h"

namespace {

// Each step wraps the previous node in a PairNode together with a fresh leaf, giving 2 * length +
// 1 nodes. For example, length 2 gives 5 nodes: the start leaf plus two pairs and two leaves.
NodePtr chain(int length, int start) {
  NodePtr node = int_node(start);
  for (int i = 0; i < length; ++i) node = PairNode::make<0>(node, int_node(i));
  return node;
}

// Graphs far deeper than a plug-in thread's stack allows for recursion:
// hashing, comparing, counting, writing and freeing them walk without it.
// Also a ladder of diamonds, which recursive comparison walked exponentially.
TEST(GraphDepth, DeepGraphsOnASmallStack) {
  constexpr int kLength = 100000;
  NodePtr deep = chain(kLength, 1);
  NodePtr twin = chain(kLength, 1);
  NodePtr other = chain(kLength, 2);
  NodePtr ladder = int_node(0);
  NodePtr ladder_twin = int_node(0);
  // Each level's two single-input pairs share the level below. After 60 levels there are 2^60
  // paths but only about 181 distinct nodes, so the walk must not revisit shared subgraphs.
  for (int i = 0; i < 60; ++i) {
    ladder = PairNode::make<0>(PairNode::make<1>(ladder), PairNode::make<1>(ladder));
    ladder_twin = PairNode::make<0>(PairNode::make<1>(ladder_twin), PairNode::make<1>(ladder_twin));
  }
  // runOnSmallStack runs the callable on a thread with a small stack, where recursion 100000
  // levels deep would overflow.
  kesto::testing::runOnSmallStack([&] {
    const KestoHash hash = deep->hash();
    EXPECT_EQ(hash, twin->hash());
    EXPECT_NE(hash, other->hash());
    EXPECT_TRUE(deep->is_equal(twin.get()));
    EXPECT_FALSE(deep->is_equal(other.get()));
    EXPECT_TRUE(ladder->is_equal(ladder_twin.get()));
    ops::BaseOp handle(deep);
    // Counting twice checks that a walk over this depth leaves no marks behind.
    EXPECT_EQ(handle.get_n_nodes(), 2 * kLength + 1);
    EXPECT_EQ(handle.get_n_nodes(), 2 * kLength + 1);
    const std::string bytes = kesto::computation_graph::serialize_graph(handle);
    EXPECT_FALSE(bytes.empty());
    // The last owners go here, on the small stack.
    deep.reset();
    twin.reset();
    other.reset();
  });
}

}  // namespace
