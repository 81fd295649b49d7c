// Creation, arithmetic, comparison and reduction nodes in the build without
// evaluation: every constructor index through the graph-building classes (or
// the wire where only the wire builds it), hashes worked out from the byte
// rule, descriptions, parameter messages, rebuilding, equality and children.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/creation_nodes.h"
#include "computation_graph/nodes/reduction_nodes.h"
#include "computation_graph/nodes/unary_nodes.h"
#include "computation_graph/nodes/value_nodes.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "failure.h"
#include "mixed_node_graph.h"
#include "reference_hash.h"

namespace {

using kesto::BaseNodeOp;
using kesto::NodePtr;
using kesto::testing::failureOf;
using kesto::testing::ReferenceHash;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
using Handle = std::shared_ptr<ops::BaseOp>;

// Graph inputs: a number tensor and a ones tensor, as handles and nodes.
Handle number(double value) { return std::make_shared<ops::FromNumberOp>(value, ml::CPU); }
// Reaches the graph node behind an ops handle by a static cast of get_node() to GraphNode. No type
// check is made, so the handle must already hold a graph node.
NodePtr node_of(const Handle& handle) { return std::static_pointer_cast<kesto::GraphNode>(handle->get_node()); }

// Starts a reference hash the way every expected hash in the table begins: the class's type-name
// string is fed in as characters. The set parameters are then appended in the order the
// constructor takes them.
ReferenceHash named(const char* type_name) { return ReferenceHash().chars(type_name); }

// One row of the constructor table. It holds a label that tags every failure message, a builder
// for a fresh node, the op name and constructor index the node must report, and the hash it must
// produce.
struct Built {
  const char* what;
  std::function<std::shared_ptr<BaseNodeOp>()> build;
  const char* op_name;
  int index;
  // Kept as a function rather than a stored value, so the input hashes are read from the live
  // handles at the moment the check runs.
  std::function<ReferenceHash()> expected_hash;
};

// Every constructor of every class, the public way where there is one.
std::vector<Built> every_constructor(const Handle& x, const Handle& y) {
  // A child enters its parent's hash as its whole hash value, added through ReferenceHash::hash,
  // not as its parameters. So tensor-operand rows depend on x and y only through these two calls.
  const auto hx = [x] { return x->hash(); };
  const auto hy = [y] { return y->hash(); };
  // These sizes are shared by the ones, zeros and rand rows. with_sizes appends each one as an
  // int64_t value, in order, before the enum fields; for example, 1, 3, 4, 4 gives four values.
  const std::vector<int64_t> sizes = {1, 3, 4, 4};
  // The copy of sizes in the capture keeps the lambda valid after every_constructor returns. The
  // hash is taken by value and returned extended.
  const auto with_sizes = [sizes](ReferenceHash h) {
    for (int64_t s : sizes) h.value(s);
    return h;
  };
  // Every enum parameter enters the hash as int32_t. Integers from SumOp's dimension list enter as
  // int64_t, and the keepdim flag as uint8_t, so 2, 3 and true become three separate values. Rows
  // without a public ops overload (float and int operands, clone, contiguous, mean) call make<N>
  // directly, with N as the expected index.
  return {
      {"arange", [] { return ops::ArangeOp(2, 7, ml::MPS, ml::INT_64).get_node(); }, "ArangeOp", 0,
       [] { return named("N5kesto8ArangeOpE").value(int32_t{2}).value(int32_t{7}).value(int32_t{ml::MPS}).value(int32_t{ml::INT_64}); }},
      {"ones", [sizes] { return ops::OnesOp(sizes, ml::BCHW, ml::CPU, ml::INT_32, ml::RGB).get_node(); }, "OnesOp", 0,
       [=] { return with_sizes(named("N5kesto6OnesOpE"))
             .value(int32_t{ml::BCHW}).value(int32_t{ml::CPU}).value(int32_t{ml::INT_32}).value(int32_t{ml::RGB}); }},
      {"zeros", [sizes] { return ops::ZerosOp(sizes, ml::BCHW, ml::CUDA, ml::KESTO_BYTE, ml::LAB).get_node(); },
       "ZerosOp", 0,
       [=] {
         // Zeros hash exactly like ones: sizes first, then order, device, data type and colour
         // format as int32 values. Only the class name and the enum values differ.
         return with_sizes(named("N5kesto7ZerosOpE"))
             .value(int32_t{ml::BCHW}).value(int32_t{ml::CUDA}).value(int32_t{ml::KESTO_BYTE}).value(int32_t{ml::LAB});
       }},
      {"rand", [sizes] { return ops::RandOp(sizes, ml::BCHW, ml::CPU, ml::FLOAT_32, ml::RGB, -9).get_node(); }, "RandOp",
       0,
       [=] {
         // The seed is appended last as a signed int32. A negative seed such as -9 is therefore
         // hashed as that signed value.
         return with_sizes(named("N5kesto6RandOpE"))
             .value(int32_t{ml::BCHW}).value(int32_t{ml::CPU}).value(int32_t{ml::FLOAT_32}).value(int32_t{ml::RGB})
             .value(int32_t{-9});
       }},
      {"checkerboard", [] { return ops::CheckerboardOp(64, 48, ml::CPU, ml::FLOAT_64).get_node(); }, "CheckerboardOp",
       0, [] { return named("N5kesto14CheckerboardOpE").value(int32_t{64}).value(int32_t{48}).value(int32_t{ml::CPU}).value(
             int32_t{ml::FLOAT_64}); }},
      {"number", [] { return ops::FromNumberOp(2.5, ml::MPS).get_node(); }, "FromNumberOp", 0,
       [] { return named("N5kesto12FromNumberOpE").value(2.5).value(int32_t{ml::MPS}); }},

      {"add tensor", [=] { return ops::AddOp(x, y).get_node(); }, "AddOp", 0,
       [=] { return named("N5kesto5AddOpE").hash(hx()).hash(hy()); }},
      {"add float", [=] { return kesto::AddOp::make<1>(node_of(x), 2.0f); }, "AddOp", 1,
       [=] { return named("N5kesto5AddOpE").hash(hx()).value(2.0f); }},
      {"add double", [=] { return ops::AddOp(x, 2.0).get_node(); }, "AddOp", 2,
       [=] { return named("N5kesto5AddOpE").hash(hx()).value(2.0); }},
      {"add int", [=] { return kesto::AddOp::make<3>(node_of(x), 2); }, "AddOp", 3,
       [=] { return named("N5kesto5AddOpE").hash(hx()).value(int32_t{2}); }},
      {"add with range", [=] { return ops::AddOp(x, 0.5, ml::ZERO_TO_255).get_node(); }, "AddOp", 4,
       [=] { return named("N5kesto5AddOpE").hash(hx()).value(0.5).value(int32_t{ml::ZERO_TO_255}); }},
      {"sub tensor", [=] { return ops::SubOp(x, y).get_node(); }, "SubOp", 0,
       [=] { return named("N5kesto5SubOpE").hash(hx()).hash(hy()); }},
      {"sub float", [=] { return kesto::SubOp::make<1>(node_of(x), 1.5f); }, "SubOp", 1,
       [=] { return named("N5kesto5SubOpE").hash(hx()).value(1.5f); }},
      {"sub double", [=] { return kesto::SubOp::make<2>(node_of(x), 1.5); }, "SubOp", 2,
       [=] { return named("N5kesto5SubOpE").hash(hx()).value(1.5); }},
      {"sub int", [=] { return kesto::SubOp::make<3>(node_of(x), -4); }, "SubOp", 3,
       [=] { return named("N5kesto5SubOpE").hash(hx()).value(int32_t{-4}); }},
      {"mul tensor", [=] { return ops::MulOp(x, y).get_node(); }, "MulOp", 0,
       [=] { return named("N5kesto5MulOpE").hash(hx()).hash(hy()); }},
      {"mul double", [=] { return ops::MulOp(x, 3.0).get_node(); }, "MulOp", 1,
       [=] { return named("N5kesto5MulOpE").hash(hx()).value(3.0); }},
      {"div tensor", [=] { return ops::DivOp(x, y).get_node(); }, "DivOp", 0,
       [=] { return named("N5kesto5DivOpE").hash(hx()).hash(hy()); }},
      {"div float", [=] { return kesto::DivOp::make<1>(node_of(x), 4.0f); }, "DivOp", 1,
       [=] { return named("N5kesto5DivOpE").hash(hx()).value(4.0f); }},
      {"div double", [=] { return ops::DivOp(x, 4.0).get_node(); }, "DivOp", 2,
       [=] { return named("N5kesto5DivOpE").hash(hx()).value(4.0); }},

      {"sin", [=] { return ops::SinOp(x).get_node(); }, "SinOp", 0, [=] { return named("N5kesto5SinOpE").hash(hx()); }},
      {"abs", [=] { return ops::AbsOp(x).get_node(); }, "AbsOp", 0, [=] { return named("N5kesto5AbsOpE").hash(hx()); }},
      {"one minus", [=] { return ops::OneMinusOp(x).get_node(); }, "OneMinusOp", 0,
       [=] { return named("N5kesto10OneMinusOpE").hash(hx()); }},
      {"pow", [=] { return ops::PowOp(x, 2.0).get_node(); }, "PowOp", 0,
       [=] { return named("N5kesto5PowOpE").hash(hx()).value(2.0); }},
      {"clamp", [=] { return ops::ClampOp(x, -1.0, 1.0).get_node(); }, "ClampOp", 0,
       [=] { return named("N5kesto7ClampOpE").hash(hx()).value(-1.0).value(1.0); }},
      {"fmod", [=] { return ops::FModOp(x, 0.75).get_node(); }, "FModOp", 0,
       [=] { return named("N5kesto6FModOpE").hash(hx()).value(0.75); }},
      {"le", [=] { return ops::LEOp(x, 0.5).get_node(); }, "LEOp", 0,
       [=] { return named("N5kesto4LEOpE").hash(hx()).value(0.5); }},
      {"ge", [=] { return ops::GEOp(x, 0.5).get_node(); }, "GEOp", 0,
       [=] { return named("N5kesto4GEOpE").hash(hx()).value(0.5); }},
      {"clone", [=] { return kesto::CloneOp::make<0>(node_of(x)); }, "CloneOp", 0,
       [=] { return named("N5kesto7CloneOpE").hash(hx()); }},
      {"contiguous", [=] { return kesto::ContiguousOp::make<0>(node_of(x)); }, "ContiguousOp", 0,
       [=] { return named("N5kesto12ContiguousOpE").hash(hx()); }},

      {"max", [=] { return ops::MaxOp(x).get_node(); }, "MaxOp", 0, [=] { return named("N5kesto5MaxOpE").hash(hx()); }},
      {"min", [=] { return ops::MinOp(x).get_node(); }, "MinOp", 0, [=] { return named("N5kesto5MinOpE").hash(hx()); }},
      {"mean", [=] { return kesto::MeanOp::make<0>(node_of(x)); }, "MeanOp", 0,
       [=] { return named("N5kesto6MeanOpE").hash(hx()); }},
      {"sum", [=] { return ops::SumOp(x, {2, 3}, true).get_node(); }, "SumOp", 0,
       [=] { return named("N5kesto5SumOpE").hash(hx()).value(int64_t{2}).value(int64_t{3}).value(uint8_t{1}); }},
      {"norm", [=] { return ops::NormOp(x).get_node(); }, "NormOp", 0,
       [=] { return named("N5kesto6NormOpE").hash(hx()); }},
      {"max in tensors", [=] { return ops::MaxInTensorsOp(x, y).get_node(); }, "MaxInTensorsOp", 0,
       [=] { return named("N5kesto14MaxInTensorsOpE").hash(hx()).hash(hy()); }},
  };
}

// Each row is checked in turn. The node must exist, report the expected op name and index, not be
// a memory fetcher, and hash to the reference built from its parameters.
TEST(NodeClassesOne, EveryConstructorBuildsWithItsIndexAndHashesItsSetParameters) {
  // Two different number inputs (1.5 and -2.0) make tensor-operand rows hash distinct children. A
  // mix-up of the first and second operand would then change the hash.
  const Handle x = number(1.5);
  const Handle y = number(-2.0);
  for (const auto& c : every_constructor(x, y)) {
    const auto node = c.build();
    ASSERT_TRUE(node) << c.what;
    EXPECT_EQ(node->get_op_name(), c.op_name) << c.what;
    EXPECT_EQ(node->get_constructor_index(), c.index) << c.what;
    EXPECT_FALSE(node->is_memory_fetcher()) << c.what;
    // ReferenceHash is compared with operator== inside EXPECT_TRUE rather than EXPECT_EQ, so a
    // mismatch reports only the row label.
    EXPECT_TRUE(c.expected_hash() == node->hash()) << c.what;
    // The second call must agree with the first, so a hash that is kept after the first
    // computation is checked as well.
    EXPECT_TRUE(c.expected_hash() == node->hash()) << c.what << " (stored)";
  }
}

// The shared mixed graph from the helper header must hash to a value that helper's own check
// accepts.
TEST(NodeClassesOne, TheMixedGraphHashesAsInTheFullBuild) {
  EXPECT_TRUE(kesto::testing::is_mixed_node_graph_hash(kesto::testing::mixed_node_graph()->hash()));
}

// Each name must be found in the registry. Each registered type then checks that its parameter
// message fits it, and on a mismatch writes the reason into problem.
TEST(NodeClassesOne, EveryClassIsRegisteredAndMatchesItsMessage) {
  for (const char* name : {"ArangeOp", "OnesOp", "ZerosOp", "RandOp", "CheckerboardOp", "FromNumberOp", "AddOp",
                           "SubOp", "MulOp", "DivOp", "SinOp", "AbsOp", "OneMinusOp", "PowOp", "ClampOp", "FModOp",
                           "LEOp", "GEOp", "CloneOp", "ContiguousOp", "MaxOp", "MinOp", "MeanOp", "SumOp", "NormOp",
                           "MaxInTensorsOp"}) {
    // find returns null for an unknown name; ASSERT_NE stops this test iteration before the null
    // is dereferenced.
    const auto* type = kesto::NodeRegistry::find(name);
    ASSERT_NE(type, nullptr) << name;
    std::string problem;
    EXPECT_TRUE(type->matches_message(&problem)) << problem;
  }
}

// A round trip for every table row: serialize the parameters, parse them into a fresh message of
// the registered type, rebuild with the same index, and compare the result with the original in
// every observable way.
TEST(NodeClassesOne, RebuildingEveryConstructorFromItsMessage) {
  const Handle x = number(1.5);
  const Handle y = number(-2.0);
  // Rebuild resolves input ids through this map from node number to node. Every table row takes
  // only x and y as inputs, so these two entries are enough.
  const kesto::NodeIdMap ids = {{node_of(x)->get_node_number(), node_of(x)}, {node_of(y)->get_node_number(), node_of(y)}};
  for (const auto& c : every_constructor(x, y)) {
    const auto node = c.build();
    const auto* type = kesto::NodeRegistry::find(c.op_name);
    ASSERT_NE(type, nullptr) << c.what;
    // prototype().New() gives an empty message of the class's own type, owned here by unique_ptr.
    // ParseFromString fails if the serialized bytes do not fit that type.
    std::unique_ptr<google::protobuf::Message> message(type->prototype().New());
    ASSERT_TRUE(message->ParseFromString(node->serialize_params())) << c.what;
    const NodePtr rebuilt = type->rebuild(*message, ids, c.index);
    ASSERT_TRUE(rebuilt) << c.what;
    EXPECT_EQ(rebuilt->get_constructor_index(), c.index) << c.what;
    // Equality is checked in both directions because is_equal need not be symmetric, as the range
    // case in the equality test shows.
    EXPECT_TRUE(rebuilt->is_equal(node.get())) << c.what;
    EXPECT_TRUE(node->is_equal(rebuilt.get())) << c.what;
    EXPECT_EQ(rebuilt->hash(), node->hash()) << c.what;
    EXPECT_EQ(rebuilt->serialize_params(), node->serialize_params()) << c.what;
    // The descriptions are compared as serialized bytes, so the element options derived on rebuild
    // must match the original field for field.
    EXPECT_EQ(rebuilt->element_options_ref().SerializeAsString(), node->element_options_ref().SerializeAsString())
        << c.what;
    // Indexes the class does not have build nothing.
    for (int refused : {-1, type->constructor_count}) EXPECT_EQ(type->rebuild(*message, ids, refused), nullptr) << c.what;
  }
}

// A single message can hold every alternative number field at once. The constructor index alone
// decides which fields rebuild reads; the rest must be ignored.
TEST(NodeClassesOne, TheIndexChoosesWhichFieldsAreRead) {
  const Handle x = number(1.0);
  const NodePtr in = node_of(x);
  const kesto::NodeIdMap ids = {{in->get_node_number(), in}};
  // Every number field present at once.
  model_graph_nodes::AddOp add;
  // Each input reference carries the node number, looked up in ids, and an is_set flag that marks
  // it as present.
  add.mutable_input()->set_id(in->get_node_number());
  add.mutable_input()->set_is_set(true);
  // Float 1.25, double 2.5 and int 7 are distinct values, so reading the wrong field under an
  // index gives a different hash.
  add.set_add_f(1.25f);
  add.set_add_d(2.5);
  add.set_add_i(7);
  add.set_norm(basic_types::ZERO_TO_255);
  model_graph_nodes::SubOp sub;
  sub.mutable_input()->set_id(in->get_node_number());
  sub.mutable_input()->set_is_set(true);
  sub.set_sub_f(1.25f);
  sub.set_sub_d(2.5);
  sub.set_sub_i(7);
  model_graph_nodes::DivOp div;
  div.mutable_input()->set_id(in->get_node_number());
  div.mutable_input()->set_is_set(true);
  div.set_divisor_f(1.25f);
  div.set_divisor_d(2.5);
  // Besides its tensor form, MulOp has only a double overload (index 1), so only b_d is filled.
  model_graph_nodes::MulOp mul;
  mul.mutable_a()->set_id(in->get_node_number());
  mul.mutable_a()->set_is_set(true);
  mul.set_b_d(2.5);

  // The message member refers to the local messages above, which outlive the loop below.
  struct Case {
    const char* what;
    const google::protobuf::Message& message;
    int index;
    NodePtr expected;
  };
  // Each expected node is built with make<N> and the same number. For example, add index 3 rebuilt
  // from a message that also holds 1.25 and 2.5 must equal make<3>(in, 7) in both hash and
  // parameters.
  const Case cases[] = {
      {"add 1 reads the float", add, 1, kesto::AddOp::make<1>(in, 1.25f)},
      {"add 2 reads the double", add, 2, kesto::AddOp::make<2>(in, 2.5)},
      {"add 3 reads the int", add, 3, kesto::AddOp::make<3>(in, 7)},
      {"add 4 reads the double and the range", add, 4, kesto::AddOp::make<4>(in, 2.5, ml::ZERO_TO_255)},
      {"sub 1 reads the float", sub, 1, kesto::SubOp::make<1>(in, 1.25f)},
      {"sub 2 reads the double", sub, 2, kesto::SubOp::make<2>(in, 2.5)},
      {"sub 3 reads the int", sub, 3, kesto::SubOp::make<3>(in, 7)},
      {"div 1 reads the float", div, 1, kesto::DivOp::make<1>(in, 1.25f)},
      {"div 2 reads the double", div, 2, kesto::DivOp::make<2>(in, 2.5)},
      {"mul 1 reads the double", mul, 1, kesto::MulOp::make<1>(in, 2.5)},
  };
  for (const auto& c : cases) {
    // The registry is looked up by the message descriptor's name, which here is the same as the op
    // name.
    const auto* type = kesto::NodeRegistry::find(c.message.GetDescriptor()->name());
    ASSERT_NE(type, nullptr);
    // The case's message is copied into a new message of the same type before rebuilding.
    std::unique_ptr<google::protobuf::Message> message(c.message.New());
    message->CopyFrom(c.message);
    const NodePtr rebuilt = type->rebuild(*message, ids, c.index);
    ASSERT_TRUE(rebuilt) << c.what;
    EXPECT_EQ(rebuilt->hash(), c.expected->hash()) << c.what;
    EXPECT_EQ(rebuilt->serialize_params(), c.expected->serialize_params()) << c.what;
  }
  // A message naming a node the graph does not hold rebuilds nothing usable.
  model_graph_nodes::AbsOp dangling;
  // The id is offset by 1000 past the only known node, so the lookup in ids finds nothing.
  // Rebuilding must then fail in some way that failureOf reports as other than "none".
  dangling.mutable_input()->set_id(in->get_node_number() + 1000);
  EXPECT_NE(failureOf([&] { kesto::NodeRegistry::find("AbsOp")->rebuild(dangling, ids, 0); }).kind, "none");
}

// Expected parameter messages are built by hand, and the node's serialize_params() must equal
// their serialization byte for byte, which includes which fields are present.
TEST(NodeClassesOne, ParameterMessagesCarryEveryValueField) {
  const Handle x = number(1.0);
  const Handle y = number(2.0);
  const int nx = node_of(x)->get_node_number();
  const int ny = node_of(y)->get_node_number();

  model_graph_nodes::AddOp add_ranged;
  add_ranged.mutable_input()->set_id(nx);
  add_ranged.mutable_input()->set_is_set(true);
  // Calling mutable_add_p() creates the empty submessage, so the unused tensor-operand field is
  // still written under index 4.
  add_ranged.mutable_add_p();  // an unset input is written, empty
  add_ranged.set_add_d(0.5);
  add_ranged.set_norm(basic_types::MINUS_ONE_TO_ONE);
  model_graph_nodes::MaxInTensorsOp max_in;
  // The two inputs go into input_0 and input_1 in the order the constructor took them.
  for (auto [field, id] : {std::pair{max_in.mutable_input_0(), nx}, std::pair{max_in.mutable_input_1(), ny}}) {
    field->set_id(id);
    field->set_is_set(true);
  }
  model_graph_nodes::SumOp sum;
  sum.mutable_input()->set_id(nx);
  sum.mutable_input()->set_is_set(true);
  // Dimensions are kept as given, including -1 and their order, with no normalization before
  // serialization.
  sum.add_sizes(3);
  sum.add_sizes(-1);
  sum.set_keepdim(true);
  model_graph_nodes::RandOp rand;
  for (int64_t s : {2, 5}) rand.add_sizes(s);
  rand.set_order(basic_types::HW);
  rand.set_device(basic_types::MPS);
  rand.set_data_type(basic_types::FLOAT_64);
  rand.set_color_format(basic_types::L);
  rand.set_seed(-3);
  // No device field is set here, matching a node built with CPU, as the case label below states.
  model_graph_nodes::CheckerboardOp board;
  board.set_width(40);
  board.set_height(20);
  board.set_data_type(basic_types::FLOAT_16);
  model_graph_nodes::ClampOp clamp;
  clamp.mutable_input()->set_id(nx);
  clamp.mutable_input()->set_is_set(true);
  // Both clamp bounds are stored as separate double fields; a bound of 0 would be left out of the
  // wire text only if it is the field's zero value.
  clamp.set_min(-0.5);
  clamp.set_max(0.5);

  struct Case {
    const char* what;
    std::shared_ptr<BaseNodeOp> node;
    std::string expected;
  };
  const Case cases[] = {
      {"add with range", ops::AddOp(x, 0.5, ml::MINUS_ONE_TO_ONE).get_node(), add_ranged.SerializeAsString()},
      {"two inputs", ops::MaxInTensorsOp(x, y).get_node(), max_in.SerializeAsString()},
      {"sum", ops::SumOp(x, {3, -1}, true).get_node(), sum.SerializeAsString()},
      {"rand", ops::RandOp({2, 5}, ml::HW, ml::MPS, ml::FLOAT_64, ml::L, -3).get_node(), rand.SerializeAsString()},
      {"checkerboard, CPU is not on the wire", ops::CheckerboardOp(40, 20, ml::CPU, ml::FLOAT_16).get_node(),
       board.SerializeAsString()},
      {"clamp", ops::ClampOp(x, -0.5, 0.5).get_node(), clamp.SerializeAsString()},
  };
  // Exact string equality means a field written when it should be absent, or the reverse, fails
  // even if the values agree.
  for (const auto& c : cases) EXPECT_EQ(c.node->serialize_params(), c.expected) << c.what;
}

// Each node's description is its element options printed by ShortDebugString. Fields holding an
// enumeration's zero value are omitted from that text.
TEST(NodeClassesOne, Descriptions) {
  // Inputs with distinctive descriptions: a KESTO_BYTE LAB zeros tensor and an int.
  const Handle zeros = std::make_shared<ops::ZerosOp>(std::vector<int64_t>{1, 3, 4, 5}, ml::BCHW, ml::CPU,
                                                      ml::KESTO_BYTE, ml::LAB);
  // Wraps a FromIntOp node built by make<0>(3) in a plain BaseOp handle. This gives a non-tensor
  // input whose description prints as integer_entry: 3.
  const Handle integer = std::make_shared<ops::BaseOp>(kesto::FromIntOp::make<0>(3));
  // The description expected when a number is added to zeros: the same shape, order and LAB colour
  // format, but FLOAT_32 and an empty normalization.
  const std::string zeros_as_floats =
      "meta_tensor { data_type: FLOAT_32 normalization { } order: BCHW color_format: LAB sizes { size: 1 } "
      "sizes { size: 3 } "
      "sizes { size: 4 } sizes { size: 5 } }";
  struct Case {
    const char* what;
    std::function<std::shared_ptr<BaseNodeOp>()> build;
    std::string expected;
  };
  // Worked shapes: arange from 2 to 7 has sizes 1 and 5, since 7 - 2 = 5, with order BC. A
  // 64-by-48 checkerboard lists 48 before 64, after 1 and 4 channels in ARGB. Summing zeros over
  // dimensions 2 and 3 without keepdim leaves 1 and 3 and gives INT_64. Two-input nodes take the
  // first input's description.
  const Case cases[] = {
      {"arange", [] { return ops::ArangeOp(2, 7, ml::MPS, ml::INT_64).get_node(); },
       "meta_tensor { data_type: INT_64 normalization { norm: UNKNOWN_VALUE_RANGE } order: BC "
       "color_format: ARBITRARY_CHANNELS sizes { size: 1 } sizes { size: 5 } }"},
      {"ones follow their parameters", [] { return ops::OnesOp({1, 3, 4, 4}, ml::BCHW, ml::MPS, ml::INT_32, ml::RGB).get_node(); },
       // INT_32 and RGB are the enumerations' zeros, which the text leaves out.
       "meta_tensor { normalization { } order: BCHW "
       "sizes { size: 1 } sizes { size: 3 } sizes { size: 4 } sizes { size: 4 } }"},
      {"zeros follow their parameters",
       [] { return ops::ZerosOp({1, 3, 4, 4}, ml::BCHW, ml::MPS, ml::KESTO_BYTE, ml::YCBCR).get_node(); },
       "meta_tensor { data_type: KESTO_BYTE normalization { } order: BCHW color_format: YCBCR "
       "sizes { size: 1 } sizes { size: 3 } sizes { size: 4 } sizes { size: 4 } }"},
      {"rand", [] { return ops::RandOp({2, 2}, ml::HW, ml::CPU, ml::FLOAT_64, ml::L, 1).get_node(); },
       "meta_tensor { data_type: FLOAT_64 normalization { } order: HW color_format: L "
       "sizes { size: 2 } sizes { size: 2 } }"},
      {"checkerboard", [] { return ops::CheckerboardOp(64, 48, ml::MPS, ml::FLOAT_64).get_node(); },
       "meta_tensor { data_type: FLOAT_64 normalization { } order: BCHW color_format: ARGB "
       "sizes { size: 1 } sizes { size: 4 } sizes { size: 48 } sizes { size: 64 } }"},
      {"number on MPS reads CPU", [] { return ops::FromNumberOp(2.5, ml::MPS).get_node(); },
       "meta_tensor { data_type: FLOAT_32 normalization { norm: UNKNOWN_VALUE_RANGE } order: C "
       "color_format: ARBITRARY_CHANNELS sizes { size: 1 } }"},
      {"add of a number gives floats", [&] { return ops::AddOp(zeros, 1.0).get_node(); }, zeros_as_floats},
      {"add with a range sets it",
       [&] { return ops::AddOp(zeros, 1.0, ml::ZERO_TO_255).get_node(); },
       "meta_tensor { data_type: FLOAT_32 normalization { norm: ZERO_TO_255 } order: BCHW color_format: LAB "
       "sizes { size: 1 } "
       "sizes { size: 3 } sizes { size: 4 } sizes { size: 5 } }"},
      {"add with a range on a non-tensor", [&] { return ops::AddOp(integer, 1.0, ml::IMAGENET).get_node(); },
       "meta_tensor { normalization { norm: IMAGENET } }"},
      {"add float from the wire keeps the range", [&] { return kesto::AddOp::make<1>(node_of(zeros), 1.0f); },
       zeros_as_floats},
      {"le gives floats of no colour format", [&] { return ops::LEOp(zeros, 0.5).get_node(); },
       "meta_tensor { data_type: FLOAT_32 normalization { } order: BCHW color_format: ARBITRARY_CHANNELS "
       "sizes { size: 1 } sizes { size: 3 } sizes { size: 4 } sizes { size: 5 } }"},
      {"max has no dimensions",
       [&] { return ops::MaxOp(zeros).get_node(); },
       "meta_tensor { data_type: KESTO_BYTE normalization { } order: BCHW color_format: LAB }"},
      {"sum drops the summed dimensions", [&] { return ops::SumOp(zeros, {2, 3}, false).get_node(); },
       "meta_tensor { data_type: INT_64 normalization { } order: BCHW color_format: LAB sizes { size: 1 } "
       "sizes { size: 3 } }"},
      {"first of two inputs", [&] { return ops::MaxInTensorsOp(integer, zeros).get_node(); }, "integer_entry: 3"},
      {"div by a tensor", [&] { return ops::DivOp(integer, zeros).get_node(); }, "integer_entry: 3"},
  };
  // Each case builds its node once and compares the one-line text of its description.
  for (const auto& c : cases) EXPECT_EQ(c.build()->element_options_ref().ShortDebugString(), c.expected) << c.what;
  // A range that runs backwards makes no tensor.
  EXPECT_EQ(failureOf([] { ops::ArangeOp(7, 2, ml::CPU, ml::INT_64); }).what, "ArangeOp: range_end lies below range_begin");
}

// Each case records is_equal in both directions separately, plus whether the two hashes match.
// Equality and hash agreement are therefore tested independently.
TEST(NodeClassesOne, EqualityComparesClassAndThisNodesSetParameters) {
  const Handle x = number(1.0);
  const Handle x_twin = number(1.0);
  const Handle y = number(2.0);
  // A NaN lower bound makes is_equal false even for a node compared with itself, since NaN never
  // equals NaN. The hash still matches because the same node is hashed twice.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto clamp_nan = ops::ClampOp(x, nan, 1.0).get_node();
  struct Case {
    const char* what;
    std::shared_ptr<BaseNodeOp> left;
    std::shared_ptr<BaseNodeOp> right;
    bool left_equals_right;
    bool right_equals_left;
    bool same_hash;
  };
  // Left-to-right checks cover only the left node's set parameters. An unranged add therefore
  // equals a ranged one, but not the reverse. Float 2 and double 2 differ by constructor index.
  // Sum dimensions {2,3} and {3,2} differ because order counts.
  const Case cases[] = {
      {"equal subgraphs", ops::AddOp(x, 2.0).get_node(), ops::AddOp(x_twin, 2.0).get_node(), true, true, true},
      {"float 2 against double 2", kesto::AddOp::make<1>(node_of(x), 2.0f), ops::AddOp(x, 2.0).get_node(), false,
       false, false},
      {"different inputs", ops::AddOp(x, 2.0).get_node(), ops::AddOp(y, 2.0).get_node(), false, false, false},
      {"range only on the right", ops::AddOp(x, 2.0).get_node(), ops::AddOp(x, 2.0, ml::MINUS_ONE_TO_ONE).get_node(),
       true, false, false},
      {"sum dims in other order", ops::SumOp(x, {2, 3}, true).get_node(), ops::SumOp(x, {3, 2}, true).get_node(), false,
       false, false},
      {"sum keepdim", ops::SumOp(x, {2}, true).get_node(), ops::SumOp(x, {2}, false).get_node(), false, false, false},
      {"rand seeds", ops::RandOp({2}, ml::C, ml::CPU, ml::FLOAT_32, ml::R, 1).get_node(),
       ops::RandOp({2}, ml::C, ml::CPU, ml::FLOAT_32, ml::R, 2).get_node(), false, false, false},
      {"rand equal seeds", ops::RandOp({2}, ml::C, ml::CPU, ml::FLOAT_32, ml::R, 1).get_node(),
       ops::RandOp({2}, ml::C, ml::CPU, ml::FLOAT_32, ml::R, 1).get_node(), true, true, true},
      {"NaN bound against itself", clamp_nan, clamp_nan, false, false, true},
      {"le against ge", ops::LEOp(x, 0.5).get_node(), ops::GEOp(x, 0.5).get_node(), false, false, false},
      {"max in tensors, swapped", ops::MaxInTensorsOp(x, y).get_node(), ops::MaxInTensorsOp(y, x).get_node(), false,
       false, false},
  };
  // All three properties are checked for every case, so a case can pass equality yet fail on the
  // hash.
  for (const auto& c : cases) {
    EXPECT_EQ(c.left->is_equal(c.right.get()), c.left_equals_right) << c.what;
    EXPECT_EQ(c.right->is_equal(c.left.get()), c.right_equals_left) << c.what;
    EXPECT_EQ(c.left->hash() == c.right->hash(), c.same_hash) << c.what;
  }
}

// Children are listed in constructor argument order, and number operands add no child. get_n_nodes
// counts each node once, so MulOp(x, x) gives 2 rather than 3.
TEST(NodeClassesOne, ChildrenAndCounting) {
  const Handle x = number(1.0);
  const Handle y = number(2.0);
  struct Case {
    const char* what;
    std::shared_ptr<ops::BaseOp> handle;
    std::vector<Handle> children;
    int count;
  };
  const Case cases[] = {
      {"creation node", std::make_shared<ops::OnesOp>(std::vector<int64_t>{2}, ml::C, ml::CPU, ml::FLOAT_32, ml::R),
       {}, 1},
      {"number operand", std::make_shared<ops::AddOp>(x, 1.0), {x}, 2},
      {"tensor operand", std::make_shared<ops::SubOp>(x, y), {x, y}, 3},
      {"same input twice", std::make_shared<ops::MulOp>(x, x), {x, x}, 2},
      {"two inputs in order", std::make_shared<ops::MaxInTensorsOp>(y, x), {y, x}, 3},
  };
  for (const auto& c : cases) {
    // Children are compared by node identity against each expected handle's node, so the same
    // value held in a different node would fail.
    const auto children = c.handle->get_node()->get_children();
    ASSERT_EQ(children.size(), c.children.size()) << c.what;
    for (std::size_t i = 0; i < children.size(); ++i) EXPECT_EQ(children[i], c.children[i]->get_node()) << c.what;
    EXPECT_EQ(c.handle->get_n_nodes(), c.count) << c.what;
  }
  // Abs over Div(x, Mul(x, y)) counts abs, div, mul, x and y. That gives 5, because x is reached
  // twice but counted once.
  EXPECT_EQ(ops::AbsOp(std::make_shared<ops::DivOp>(x, std::make_shared<ops::MulOp>(x, y))).get_n_nodes(), 5);
}

// A default-constructed BaseOp holds no node. Every constructor given such a handle, in any
// operand position, must fail and log something.
TEST(NodeClassesOne, HandlesWithoutANodeAreRefused) {
  const Handle empty = std::make_shared<ops::BaseOp>();
  const Handle x = number(1.0);
  // The empty handle is passed as the only input, the tensor second operand, the first operand
  // with a number, and the second of two inputs.
  const std::vector<std::function<void()>> builds = {
      [&] { ops::AbsOp{empty}; },
      [&] { ops::AddOp(x, empty); },
      [&] { ops::AddOp(empty, 1.0); },
      [&] { ops::MaxInTensorsOp(x, empty); },
      [&] { ops::SumOp(empty, {1}, false); },
  };
  // The loop index labels each failure, since the builds have no names.
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const auto f = failureOf(builds[i]);
    EXPECT_NE(f.kind, "none") << i;
    ASSERT_FALSE(f.log.empty()) << i;
    // The last log record of each failed build must carry level 4.
    EXPECT_EQ(f.log.back().level, 4) << i;
  }
}

}  // namespace
