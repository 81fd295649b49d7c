// Graphs as bytes: what the writer emits, how the node factory rebuilds each
// record, and how the reader refuses bytes that do not describe a graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "computation_graph/graph_serialization.h"
#include "computation_graph/node_factory.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/host_memory_nodes.h"
#include "computation_graph/nodes/unary_nodes.h"
#include "computation_graph/nodes/value_nodes.h"
#include "constructor_index_table.h"
#include "failure.h"
#include "graph_test_nodes.h"
#include "roundtrip_graphs.h"
#include "small_stack.h"

namespace {

namespace cg = kesto::computation_graph;
namespace ml = kesto::ml_core;
using kesto::BaseNodeOp;
using kesto::NodeList;
using kesto::NodePtr;
using kesto::testing::failureOf;
using kesto::testing::ListNode;
using kesto::testing::outcome;
using kesto::testing::PairNode;

// Parses the bytes into a graph message and records a non-fatal failure if the parser refuses
// them. Whatever was parsed, possibly nothing, is still returned, so the calling test goes on and
// reports its own mismatches.
model_graph::Graph parsed(const std::string& bytes) {
  model_graph::Graph g;
  EXPECT_TRUE(g.ParseFromString(bytes));
  return g;
}

// Builds one node record field by field. The defaults give a parameterless leaf with no inputs
// that uses constructor 0. Inputs are appended in the given order, so tests can list ids that have
// no record, repeat an id, or name the record itself.
model_graph::Node record(int id, const std::string& name, const std::string& params = "",
                         std::vector<int> children = {}, int constructor = 0) {
  model_graph::Node r;
  r.set_id(id);
  r.set_name(name);
  r.set_serialized_params(params);
  for (int c : children) r.add_children_ids(c);
  r.set_used_constructor_id(constructor);
  return r;
}

// Copies the records in exactly the given order, duplicates included, and sets the root id
// independently of them. The root may therefore name no record at all, which is what the
// malformed-graph cases need.
std::string graph_bytes(const std::vector<model_graph::Node>& records, int root) {
  model_graph::Graph g;
  for (const auto& r : records) *g.add_nodes() = r;
  g.set_last_node_id(root);
  return g.SerializeAsString();
}

// A reader that builds in passes, as the wire format allows: a pending record
// is built once every id it lists is built. How often each id was built, or
// nothing when a pass builds nothing.
std::optional<std::map<int, int>> builds_in_passes(const model_graph::Graph& g, int* passes) {
  // Counts builds per id rather than using a set. A record repeated under one id that becomes
  // ready in the same pass is counted twice, and the callers treat that as a failure.
  std::map<int, int> built;
  // The pending records are kept in wire order. Within a pass, a record can use an input built
  // earlier in that same pass.
  std::vector<model_graph::Node> pending(g.nodes().begin(), g.nodes().end());
  *passes = 0;
  // Worked example for the diamond's records in the order root, a, b, c. Pass 1 builds only c.
  // Pass 2 builds a and b, but root was checked before them and is not ready. Pass 3 builds root,
  // so passes ends at 3.
  while (!pending.empty()) {
    ++*passes;
    bool progress = false;
    for (const auto& r : pending) {
      // A record with no inputs is ready at once, because all_of over an empty range is true.
      const bool ready = std::all_of(r.children_ids().begin(), r.children_ids().end(),
                                     [&](int c) { return built.count(c) != 0; });
      if (ready) {
        ++built[r.id()];
        progress = true;
      }
    }
    // A pass that builds nothing means some record waits on an id that never gets built: a cycle,
    // or an input with no record.
    if (!progress) return std::nullopt;
    // Drops every pending record whose id is now built. This includes a second record under that
    // id even if that record was not itself ready.
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const auto& r) { return built.count(r.id()); }),
                  pending.end());
  }
  return built;
}

// Constructor 0 of FromIntOp holding v. Two calls make two distinct nodes whose hashes are equal.
NodePtr int_node(int v) { return kesto::FromIntOp::make<0>(v); }
// The writer uses this number as a record's id and as the graph's root id, as the checks on id and
// last_node_id show.
int number(const NodePtr& n) { return n->get_node_number(); }

// k diamonds stacked: each level's two nodes share the level below.
NodePtr ladder(int k) {
  // Each level adds three nodes and two steps of depth: a pair node over the shared top, then a
  // join over both. For k levels that is 1 + 3k nodes and a longest chain of 1 + 2k, so k = 30
  // gives 91 and 61. The number of paths doubles with every level.
  NodePtr top = int_node(1);
  for (int i = 0; i < k; ++i) {
    NodePtr a = PairNode::make<1>(top);
    NodePtr b = PairNode::make<1>(top);
    top = PairNode::make<0>(a, b);
  }
  return top;
}

// The expected records fix the writer's order. The root comes first, then nodes in the order they
// are first reached, taking inputs left to right. A node reached again, whether through another
// input or as the same input twice, is not written again, but it still appears in each reader's
// input list.
TEST(GraphWriter, WritesEachNodeOnceBreadthFirst) {
  NodePtr c = int_node(1);
  NodePtr a = PairNode::make<1>(c);
  NodePtr b = PairNode::make<1>(c);
  NodePtr diamond = PairNode::make<0>(a, b);
  NodePtr d = int_node(2);
  NodePtr p = PairNode::make<1>(d);
  NodePtr shortcut = PairNode::make<0>(d, p);
  NodePtr x = int_node(3);
  NodePtr twice = ListNode::make<1>(NodeList{x, x}, 0);
  struct Case {
    const char* what;
    NodePtr root;
    std::vector<std::pair<NodePtr, std::vector<NodePtr>>> records;  // node and its inputs, in order
  };
  // In the shortcut case, d is written before p even though p also reads d, because d is reached
  // first as the root's left input.
  const Case cases[] = {
      {"single node", c, {{c, {}}}},
      {"diamond", diamond, {{diamond, {a, b}}, {a, {c}}, {b, {c}}, {c, {}}}},
      {"input also reached through another input", shortcut, {{shortcut, {d, p}}, {d, {}}, {p, {d}}}},
      {"one node as both inputs", twice, {{twice, {x, x}}, {x, {}}}},
  };
  for (const auto& cs : cases) {
    // Each case is checked through the parsed message, not the raw bytes, so field order inside a
    // record does not matter here.
    const auto g = parsed(cg::serialize_graph(cs.root));
    EXPECT_EQ(g.last_node_id(), number(cs.root)) << cs.what;
    ASSERT_EQ(g.nodes_size(), static_cast<int>(cs.records.size())) << cs.what;
    for (int i = 0; i < g.nodes_size(); ++i) {
      // The expected list is indexed by record position, so the comparison checks order as well as
      // content.
      const auto& [node, inputs] = cs.records[static_cast<std::size_t>(i)];
      const auto& r = g.nodes(i);
      EXPECT_EQ(r.id(), number(node)) << cs.what << " record " << i;
      EXPECT_EQ(r.name(), node->get_op_name()) << cs.what << " record " << i;
      EXPECT_EQ(r.serialized_params(), node->serialize_params()) << cs.what << " record " << i;
      EXPECT_EQ(r.used_constructor_id(), node->get_constructor_index()) << cs.what << " record " << i;
      std::vector<int> expected_inputs;
      for (const auto& in : inputs) expected_inputs.push_back(number(in));
      // Input ids keep their order and any repeats: the one-node-as-both-inputs case expects x's
      // id twice.
      EXPECT_EQ(std::vector<int>(r.children_ids().begin(), r.children_ids().end()), expected_inputs)
          << cs.what << " record " << i;
    }
    // With no record repeated and no cycle, the reader that builds in passes must build each id
    // exactly once.
    int passes = 0;
    const auto built = builds_in_passes(g, &passes);
    ASSERT_TRUE(built) << cs.what;
    for (const auto& [id, times] : *built) EXPECT_EQ(times, 1) << cs.what << " id " << id;
  }
  // The handle form writes the same bytes.
  EXPECT_EQ(cg::serialize_graph(kesto::ops::BaseOp(diamond)), cg::serialize_graph(diamond));
}

// Written where the caller says and read from a byte range, a graph has the
// bytes and the rebuilt structure of the string forms.
// A block of `size` bytes, each different from its neighbours.
std::shared_ptr<kesto::RawMemoryObject> block_of(int64_t size) {
  // Each byte is i * 131 + 7 modulo 256, so neighbours always differ by 131 modulo 256 and are
  // never equal. For example, bytes 0, 1 and 2 hold 7, 138 and 13 (269 - 256).
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  // A one-dimensional block whose single size is the byte count, copied from the local vector.
  return std::make_shared<kesto::RawMemoryObject>(bytes.data(), ml::KESTO_BYTE, ml::ARBITRARY_CHANNELS, std::vector<int64_t>{size},
                                                  ml::CHW, ml::ZERO_TO_255, ml::CPU, std::nullopt, true);
}

// The string form serves as the reference. The in-place form must ask for exactly that many bytes,
// fill them identically, and leave the byte after them untouched.
TEST(GraphWriter, WritesInPlaceAndReadsFromARange) {
  std::vector<std::pair<std::string, NodePtr>> graphs;
  for (const auto& graph : kesto::testing::every_constructor_graphs()) graphs.emplace_back(graph.what, graph.build());
  // Memory blocks are written from the block itself, not from their
  // message: sizes whose lengths need one more byte of length prefix, in the
  // block's record, the parameters and the node's record alike.
  for (int64_t size : {1, 127, 128, 16'383, 16'384, 2'097'151, 2'097'152}) {
    graphs.emplace_back("block of " + std::to_string(size),
                        kesto::FromRawMemoryOp::make<0>(block_of(size)));
  }
  // Two blocks of different sizes in one graph, so per-block lengths cannot be mixed up.
  graphs.emplace_back("two blocks", kesto::AddOp::make<0>(kesto::FromRawMemoryOp::make<0>(block_of(300)),
                                                          kesto::FromRawMemoryOp::make<0>(block_of(5))));
  for (const auto& [what, root] : graphs) {
    const std::string bytes = cg::serialize_graph(root);
    std::vector<char> placed;
    // The callback receives the size the writer needs and returns where it should write. One extra
    // sentinel byte is allocated to catch writes past the end.
    cg::serialize_graph_to(root, [&](std::size_t size) {
      placed.resize(size + 1, '#');
      return placed.data();
    });
    ASSERT_EQ(placed.size(), bytes.size() + 1) << what;
    EXPECT_EQ(std::string(placed.data(), bytes.size()), bytes) << what;
    EXPECT_EQ(placed.back(), '#') << what;
    // Only the written bytes are passed, without the sentinel, so reading must not depend on a
    // terminator.
    const auto from_range = cg::deserialize_graph(placed.data(), bytes.size());
    ASSERT_TRUE(from_range && from_range->get_node()) << what;
    EXPECT_EQ(from_range->get_node()->hash(), root->hash()) << what;
    // The rebuilt node keeps the writer's id as its received id, not as its own node number.
    EXPECT_EQ(from_range->get_node()->get_received_id(), root->get_node_number()) << what;
  }
  // Bytes given as a pointer and length are refused with the same exception type as the string
  // form.
  EXPECT_THROW(cg::deserialize_graph("\xff\xff", 2), std::runtime_error);
}

TEST(GraphWriter, LadderOfDiamondsGrowsWithItsNodes) {
  // Two ladder heights are used so the per-level cost can be measured as a difference, with the
  // fixed overhead cancelling out.
  const std::string ten = cg::serialize_graph(ladder(10));
  const std::string thirty = cg::serialize_graph(ladder(30));
  const auto g = parsed(thirty);
  // 1 + 3 * 30 = 91 records: one per node, although the root has 2^30 paths down to the bottom.
  EXPECT_EQ(g.nodes_size(), 1 + 3 * 30);
  std::set<int> ids;
  for (const auto& r : g.nodes()) ids.insert(r.id());
  // Equal counts mean no id is written twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(g.nodes_size()));
  // Twenty more levels cost twenty times the bytes of a level.
  const double per_level = static_cast<double>(thirty.size() - ten.size()) / 20.0;
  // Thirty levels must stay under thirty times that per-level cost plus the ten-level size. Growth
  // along paths instead of nodes would blow far past this.
  EXPECT_LT(thirty.size(), 30 * per_level + ten.size());
  // Each level's three records must take under 64 bytes each on average.
  EXPECT_LT(per_level, 3 * 64.0);

  // A reader that builds in passes builds every node once, in at most as
  // many passes as the longest chain has nodes.
  int passes = 0;
  const auto built = builds_in_passes(g, &passes);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->size(), ids.size());
  for (const auto& [id, times] : *built) EXPECT_EQ(times, 1) << id;
  // 1 + 2 * 30 = 61, the node count of the ladder's longest chain.
  EXPECT_LE(passes, 1 + 2 * 30);
}

TEST(GraphWriter, RefusesAGraphWithoutRoot) {
  // Both a null pointer and an empty handle must be refused with the same exception and text.
  for (const auto& write : std::vector<std::function<std::string()>>{
           [] { return cg::serialize_graph(std::shared_ptr<BaseNodeOp>()); },
           [] { return cg::serialize_graph(kesto::ops::BaseOp()); }}) {
    EXPECT_EQ(outcome(write),
              "runtime_error: cannot serialize a graph without a root node / 4 cannot serialize a graph without a "
              "root node");
  }
}

// Distinct nodes below a root (the handle's count clears its marks).
int distinct_nodes(const std::shared_ptr<BaseNodeOp>& root) { return kesto::ops::BaseOp(root).get_n_nodes(); }

TEST(GraphReader, RebuildsEveryConstructorOfEveryTypeEqual) {
  for (const auto& c : kesto::testing::every_constructor_graphs()) {
    const NodePtr node = c.build();
    // Writes and then reads each graph, comparing the rebuilt root with the original field by
    // field.
    const auto handle = cg::deserialize_graph(cg::serialize_graph(node));
    ASSERT_TRUE(handle && handle->get_node()) << c.what;
    const auto& back = handle->get_node();
    EXPECT_EQ(back->get_op_name(), node->get_op_name()) << c.what;
    EXPECT_EQ(back->get_received_id(), node->get_node_number()) << c.what;
    // The rebuilt node gets a fresh node number, so only the received id links it back to the
    // original.
    EXPECT_NE(back->get_node_number(), node->get_node_number()) << c.what;
    EXPECT_EQ(back->get_constructor_index(), node->get_constructor_index()) << c.what;
    // The hash must survive the round trip even though node numbers change.
    EXPECT_EQ(back->hash(), node->hash()) << c.what;
    const int nodes = distinct_nodes(node);
    EXPECT_EQ(distinct_nodes(back), nodes) << c.what << ": shared inputs must stay shared";
    // Equality walks every path to every input: only for small graphs.
    if (nodes < 10 && !c.compares_by_identity) {
      EXPECT_TRUE(back->is_equal(node.get())) << c.what;
      EXPECT_TRUE(node->is_equal(back.get())) << c.what;
    }
    EXPECT_EQ(back->get_element_options().SerializeAsString(), node->get_element_options().SerializeAsString())
        << c.what;
    // Only leaves have their parameters compared. A node with inputs names them by id in its
    // parameters, as the AbsOp messages below do, and rebuilt inputs carry new numbers.
    if (node->get_children().empty()) {
      EXPECT_EQ(back->serialize_params(), node->serialize_params()) << c.what;
    }
  }
}

TEST(GraphReader, SharedInputsAreBuiltOnce) {
  // R reads D and P, P reads D: one D in the rebuilt graph, read by both.
  NodePtr d = kesto::testing::image();
  // The root reads d directly and through SinOp, so d is reached by two paths.
  NodePtr root = kesto::MulOp::make<0>(d, kesto::SinOp::make<0>(d));
  const auto back = cg::deserialize_graph(cg::serialize_graph(root))->get_node();
  const auto inputs = back->get_children();
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_EQ(inputs[1]->get_children().size(), 1u);
  // The two paths must end at the very same object, not at two equal copies.
  EXPECT_EQ(inputs[0], inputs[1]->get_children()[0]);
  // The shared node keeps the original d's number as its received id.
  EXPECT_EQ(inputs[0]->get_received_id(), d->get_node_number());

  // A ladder of 30 diamonds: 91 nodes, each built once, 61 deep.
  const NodePtr ladder30 = kesto::testing::diamond_ladder(30);
  const std::string bytes = cg::serialize_graph(ladder30);
  // Ninety-one records, one per node, even though paths multiply at every level.
  EXPECT_EQ(parsed(bytes).nodes_size(), 91);
  const auto rebuilt = cg::deserialize_graph(bytes)->get_node();
  // Counting distinct nodes in the rebuilt graph shows that no node was built twice.
  EXPECT_EQ(distinct_nodes(rebuilt), 91);
  EXPECT_EQ(rebuilt->hash(), ladder30->hash());
}

// In-process evaluation takes chains of any length, so the reader does too:
// no depth bound, and nothing on the way recurses along the chain.
TEST(GraphReader, ChainsOfAnyDepthRoundTripOnASmallStack) {
  NodePtr chain = kesto::testing::image();
  // The image node plus 29,999 AbsOp layers gives 30,000 nodes in a single chain.
  for (int i = 1; i < 30000; ++i) chain = kesto::AbsOp::make<0>(chain);
  // Writing, reading and releasing all run inside this call. Recursing once per node along the
  // chain would exceed the small stack.
  kesto::testing::runOnSmallStack([&] {
    const std::string bytes = cg::serialize_graph(chain);
    auto back = cg::deserialize_graph(bytes);
    EXPECT_EQ(back->get_node()->hash(), chain->hash());
    // The handle counts every node of the chain, so all 30,000 were rebuilt.
    EXPECT_EQ(back->get_n_nodes(), 30000);
    // The rebuilt graph's last owner lets go here, on the small stack.
    back.reset();
  });
}

TEST(GraphReader, RefusesMalformedGraphs) {
  // The message expected when a NoneOp record lists an input, since NoneOp's parameters name none.
  const std::string no_inputs = "runtime_error: node id 5 (NoneOp): its parameters name other inputs than its record";
  model_graph_nodes::FromIntOp one;
  one.set_val(1);
  model_graph_nodes::FromIntOp two;
  two.set_val(2);
  // 30,001 records. Record 100 + i names 101 + i as its only input, and the last one, 30,100,
  // names none.
  constexpr int kLongChain = 30001;
  std::vector<model_graph::Node> long_chain;
  for (int i = 0; i < kLongChain; ++i) {
    // The chain is valid in shape. Only the NoneOp records that list an input are wrong, which
    // shows that structural checks cover all 30,001 records before any node is built.
    long_chain.push_back(i + 1 < kLongChain ? record(100 + i, "NoneOp", "", {101 + i}) : record(100 + i, "NoneOp"));
  }
  // Node references: set, set but of another record, not set, absent.
  const model_graph::Node source = record(6, "RandOp", kesto::testing::image()->serialize_params());
  // A reference to id 6 with its set flag on, which is the only form the reader accepts as naming
  // a node.
  model_graph_nodes::AbsOp to_6;
  to_6.mutable_input()->set_id(6);
  to_6.mutable_input()->set_is_set(true);
  // Same id 6, but with the set flag left off.
  model_graph_nodes::AbsOp unset_6;
  unset_6.mutable_input()->set_id(6);
  // The reference message is present but empty, so its id is 0 and its flag is off. A record with
  // id 0 exists in that case, so id 0 alone must not count as a reference.
  model_graph_nodes::AbsOp unset_0;
  unset_0.mutable_input();
  // Two set references, to ids 6 and 7, for a record that lists both ids as its inputs.
  model_graph_nodes::MaxInTensorsOp pair;
  pair.mutable_input_0()->set_id(6);
  pair.mutable_input_0()->set_is_set(true);
  pair.mutable_input_1()->set_id(7);
  pair.mutable_input_1()->set_is_set(true);
  const std::string no_node = "invalid_argument: AbsOp: input 'input' holds no node";
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;  // the start of the outcome
  };
  // Failures come in a fixed set of kinds: bytes that do not parse, then the graph's shape (root
  // and input ids without records, cycles, conflicting duplicates), then type names matched
  // exactly, constructor indexes in range, parameters that parse, and references in the parameters
  // that agree with the record's listed inputs. An unknown name longer than 64 characters is cut
  // to 64 and followed by three dots.
  const Case cases[] = {
      {"bytes that do not parse", "\xff\xff\xff", "runtime_error: could not parse model_graph.Graph"},
      {"empty bytes", "", "runtime_error: graph holds no nodes"},
      {"root without a record", graph_bytes({record(5, "NoneOp")}, 9),
       "runtime_error: graph holds no record for its root, node id 9"},
      {"input without a record", graph_bytes({record(5, "NoneOp", "", {9})}, 5),
       "runtime_error: node id 5 names input id 9, for which the graph holds no record"},
      {"two records naming each other", graph_bytes({record(5, "NoneOp", "", {6}), record(6, "NoneOp", "", {5})}, 5),
       "runtime_error: graph has a cycle through node id 5"},
      {"a record naming itself", graph_bytes({record(5, "NoneOp", "", {5})}, 5),
       "runtime_error: graph has a cycle through node id 5"},
      {"a cycle below the root",
       graph_bytes({record(5, "NoneOp", "", {6}), record(6, "NoneOp", "", {7}), record(7, "NoneOp", "", {6})}, 5),
       "runtime_error: graph has a cycle through node id 6"},
      {"two different records under one id",
       graph_bytes({record(5, "FromIntOp", one.SerializeAsString()), record(5, "FromIntOp", two.SerializeAsString())},
                   5),
       "runtime_error: graph holds two different records for node id 5"},
      {"unknown type name", graph_bytes({record(5, "fromintop")}, 5),
       "runtime_error: node id 5: unknown node type 'fromintop'"},
      {"type name with a blank", graph_bytes({record(5, "FromIntOp ")}, 5),
       "runtime_error: node id 5: unknown node type 'FromIntOp '"},
      {"type name cut short", graph_bytes({record(5, "Fro")}, 5), "runtime_error: node id 5: unknown node type 'Fro'"},
      {"empty type name", graph_bytes({record(5, "")}, 5), "runtime_error: node id 5: unknown node type ''"},
      {"long unknown type name", graph_bytes({record(5, std::string(1000, 'A'))}, 5),
       "runtime_error: node id 5: unknown node type '" + std::string(64, 'A') + "...'"},
      {"constructor index 1 of a single-constructor type", graph_bytes({record(5, "FromIntOp", "", {}, 1)}, 5),
       "runtime_error: node id 5: FromIntOp has no constructor 1"},
      {"negative constructor index", graph_bytes({record(5, "FromIntOp", "", {}, -1)}, 5),
       "runtime_error: node id 5: FromIntOp has no constructor -1"},
      {"constructor index past the last", graph_bytes({record(5, "FromSimpleValueOp", "", {}, 4)}, 5),
       "runtime_error: node id 5: FromSimpleValueOp has no constructor 4"},
      {"parameters cut off", graph_bytes({record(5, "FromIntOp", "\x08")}, 5),
       "runtime_error: could not parse model_graph_nodes.FromIntOp"},
      {"parameter text not UTF-8", graph_bytes({record(5, "FromTextOp", "\x0a\x01\xff")}, 5),
       "runtime_error: could not parse model_graph_nodes.FromTextOp"},
      {"record lists an input its parameters lack",
       graph_bytes({record(5, "NoneOp", "", {6}), record(6, "FromIntOp", one.SerializeAsString())}, 5), no_inputs},
      {"input reference not set", graph_bytes({record(5, "AbsOp", unset_6.SerializeAsString(), {6}), source}, 5),
       no_node},
      {"input reference not set, id 0 of a record",
       graph_bytes({record(5, "AbsOp", unset_0.SerializeAsString(), {0}), record(0, "RandOp", source.serialized_params())},
                   5),
       no_node},
      {"input reference absent", graph_bytes({record(5, "AbsOp", "", {6}), source}, 5), no_node},
      {"input reference to a record the graph does not reach",
       graph_bytes({record(5, "AbsOp", to_6.SerializeAsString()), source}, 5), no_node},
      {"input reference to a record not listed as input",
       graph_bytes({record(5, "MaxInTensorsOp", pair.SerializeAsString(), {6, 7}),
                    record(7, "AbsOp", to_6.SerializeAsString()), source},
                   5),
       "runtime_error: node id 7 (AbsOp): its parameters name other inputs than its record"},
      {"constructor index past the last of five", graph_bytes({record(5, "AddOp", to_6.SerializeAsString(), {6}, 5), source}, 5),
       "runtime_error: node id 5: AddOp has no constructor 5"},
      {"negative constructor index of a type with five",
       graph_bytes({record(5, "AddOp", to_6.SerializeAsString(), {6}, -1), source}, 5),
       "runtime_error: node id 5: AddOp has no constructor -1"},
      {"long chain", graph_bytes(long_chain, 100),
       // Built from the source up: the first record with an input fails.
       "runtime_error: node id " + std::to_string(long_chain.back().id() - 1) + " (NoneOp): its parameters name"},
  };
  for (const auto& c : cases) {
    // The outcome holds either the error kind and text, or the root's type name on success.
    const std::string got = outcome([&] { return cg::deserialize_graph(c.bytes)->get_node()->get_op_name(); });
    // Only the expected prefix is compared, so an outcome may carry more text after it.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << "\n got: " << got.substr(0, 300);
    // Failures are logged at error level.
    if (got.rfind("runtime_error", 0) == 0) {
      EXPECT_NE(got.find(" / 4 "), std::string::npos) << c.what;
    }
  }
}

// The reader points at each record's parameters instead of letting the
// message parser copy them; it must read every byte string as that parser
// does: refuse what it refuses, and otherwise build the graph the parser's
// own (canonical) serialisation of the message builds.
TEST(GraphReader, ReadsBytesAsTheMessageParserDoes) {
  // A successful read is summed up as type name, first hash word and received id, so two reads can
  // be compared as strings.
  const auto read = [](const std::string& bytes) {
    return outcome([&] {
      const auto node = cg::deserialize_graph(bytes)->get_node();
      return node->get_op_name() + " " + std::to_string(node->hash().h0) + " " +
             std::to_string(node->get_received_id());
    });
  };
  const auto read_in_place = [](const std::string& bytes) {
    return outcome([&] {
      // The same summary, but with blocks left in the caller's buffer instead of copied.
      const auto node = cg::deserialize_graph(bytes.data(), bytes.size(), cg::BlockReading::in_place)->get_node();
      return node->get_op_name() + " " + std::to_string(node->hash().h0) + " " +
             std::to_string(node->get_received_id());
    });
  };
  const auto check = [&](const std::string& bytes, const std::string& what) {
    model_graph::Graph message;
    const std::string got = read(bytes);
    // The log lines differ: a block read in place is not copied.
    const auto result = [](const std::string& line) { return line.substr(0, line.find(" / ")); };
    EXPECT_EQ(result(read_in_place(bytes)), result(got)) << what;
    // When the standard parser refuses the bytes, the reader must refuse them too, with its parse
    // error.
    if (!message.ParseFromString(bytes)) {
      EXPECT_EQ(got.rfind("runtime_error: could not parse model_graph.Graph", 0), 0u) << what << "\n got: " << got;
      return;
    }
    // When the parser accepts the bytes, reading them must give the same result as reading the
    // parser's own reserialization of the parsed message.
    EXPECT_EQ(got, read(message.SerializeAsString())) << what;
  };
  // Fields the writer never emits but the format allows.
  model_graph_nodes::FromIntOp five;
  five.set_val(5);
  model_graph_nodes::FromIntOp seven;
  seven.set_val(7);
  model_graph_nodes::AbsOp to_6;
  to_6.mutable_input()->set_id(6);
  to_6.mutable_input()->set_is_set(true);
  const std::string source = record(6, "FromIntOp", five.SerializeAsString()).SerializeAsString();
  const std::string abs_head = record(5, "AbsOp", to_6.SerializeAsString()).SerializeAsString();
  // Writes a field's tag as a varint of number << 3 | wire, seven bits per byte, with the high bit
  // set on every byte but the last. For example, number 13 and wire 3 give 107, which fits in one
  // byte. A wire-2 length is written as a single byte, so bodies here stay under 128 bytes.
  const auto field = [](int number, int wire, const std::string& body) {
    std::string out;
    for (uint32_t tag = static_cast<uint32_t>(number << 3 | wire); ; tag >>= 7) {
      out += static_cast<char>((tag & 0x7f) | (tag > 0x7f ? 0x80 : 0));
      if (tag <= 0x7f) break;
    }
    if (wire == 2) out += static_cast<char>(body.size());
    return out + body;
  };
  // The root record, then the source record, then field 2 holding 5, the root's id, then any extra
  // bytes. The tail comes after the root id, so a later root field in it overrides the first.
  const auto graph_of = [&](const std::string& root_record, const std::string& tail = "") {
    return field(1, 2, root_record) + field(1, 2, source) + field(2, 0, "\x05") + tail;
  };
  // Each case goes through check, so none fixes whether it is accepted. Both readers must only
  // agree with each other and with the standard parser: repeated singular fields, children packed
  // or not, unknown fields, wrong wire types, stray group markers, tag 0, and lengths running past
  // the end.
  const std::vector<std::pair<std::string, std::string>> hand_made = {
      {"plain", graph_of(abs_head)},
      {"children unpacked", graph_of(abs_head + field(4, 0, "\x06"))},
      {"children packed", graph_of(abs_head + field(4, 2, "\x06"))},
      {"children packed then unpacked", graph_of(abs_head + field(4, 2, "\x06") + field(4, 0, "\x06"))},
      {"packed children cut inside a number", graph_of(abs_head + field(4, 2, "\x86"))},
      {"later parameters win", field(1, 2, record(6, "FromIntOp", seven.SerializeAsString()).SerializeAsString() +
                                                  field(3, 2, five.SerializeAsString())) +
                                   field(2, 0, "\x06")},
      {"later name and id win", field(1, 2, field(2, 2, "NoneOp") + field(1, 0, "\x09") + source) +
                                    field(2, 0, "\x06")},
      {"later root wins", graph_of(abs_head, field(2, 0, "\x06"))},
      {"id as ten-byte negative", field(1, 2, field(1, 0, "\xfb\xff\xff\xff\xff\xff\xff\xff\xff\x01") +
                                                  field(2, 2, "FromIntOp")) +
                                      field(2, 0, "\xfb\xff\xff\xff\x0f")},
      {"unknown fields of every wire type",
       graph_of(abs_head + field(9, 0, "\x01") + field(10, 1, "12345678") + field(11, 5, "1234") +
                    field(12, 2, "xyz") + field(13, 3, field(1, 0, "\x01")) + field(13, 4, ""),
                field(7, 2, "abc") + field(3, 1, "abcdefgh"))},
      {"known numbers with another wire type", graph_of(abs_head + field(1, 5, "1234") + field(3, 0, "\x01"),
                                                        field(1, 0, "\x01") + field(2, 5, "1234"))},
      {"end of a group never opened", graph_of(abs_head + field(13, 4, ""))},
      {"group left open", graph_of(abs_head + field(13, 3, ""))},
      {"name not UTF-8", field(1, 2, field(1, 0, "\x05") + field(2, 2, "Abs\xff")) + field(2, 0, "\x05")},
      {"tag 0", graph_of(abs_head, std::string("\x00\x00", 2))},
      {"tag 0 inside a record", graph_of(abs_head + std::string("\x00", 1))},
      {"length past the end", graph_of(abs_head) + "\x0a\x7f"},
      {"record longer than its graph", graph_of(abs_head).substr(0, 3)},
      {"tag cut short", graph_of(abs_head) + "\xff"},
      {"field number 0 of wire type 2", graph_of(abs_head, "\x02\x00")},
  };
  // Each hand-made byte string is checked for both readings and against the parser.
  for (const auto& [what, bytes] : hand_made) check(bytes, what);

  // Every constructor's graph with single bytes changed at random places.
  std::mt19937 random(2024);
  for (const auto& graph : kesto::testing::every_constructor_graphs()) {
    const std::string bytes = cg::serialize_graph(graph.build());
    check(bytes, graph.what);
    for (int round = 0; round < 12; ++round) {
      std::string changed = bytes;
      // One position and one new value per round. The new value may equal the old one, and then
      // the bytes are unchanged.
      const std::size_t at = random() % changed.size();
      changed[at] = static_cast<char>(random() % 256);
      check(changed, graph.what + " with byte " + std::to_string(at) + " changed");
    }
  }
}

// Read in place, a block's record is split before the message parser sees
// it: the block's bytes stay where they are, the rest is parsed. Whatever the
// record's shape, the node gets the bytes and metadata the parser would give
// it, or both readings refuse it alike.
TEST(GraphReader, BlocksReadInPlaceAreTheBlocksTheParserReads) {
  // A tag of a single byte, valid only while number << 3 | wire stays below 128, so for field
  // numbers up to 15.
  const auto field = [](int number, int wire, const std::string& body) {
    std::string out(1, static_cast<char>(number << 3 | wire));
    if (wire == 2) out += static_cast<char>(body.size());
    return out + body;
  };
  // Metadata for a six-byte block of bytes in CHW order.
  model_graph::RawMemoryMetadata six;
  six.set_type(ml::KESTO_BYTE);
  six.set_order(ml::CHW);
  six.add_memory_sizes(6);
  // A copy that differs only by carrying a hash, to see whether a later part of the record changes
  // the metadata.
  model_graph::RawMemoryMetadata hashed = six;
  hashed.mutable_hash()->set_a(11);
  const std::string m = six.SerializeAsString();
  const std::string h = hashed.SerializeAsString();
  // A block record: its data in field 1 and its metadata in field 2.
  const auto block = [&](const std::string& data, const std::string& metadata) {
    return field(1, 2, data) + field(2, 2, metadata);
  };
  // Each entry is the parameter payload of a FromRawMemoryOp: the block record in field 1, in many
  // legal and broken shapes. Splitting in place must give the same result as the parser's merge
  // rules in every case.
  const std::vector<std::pair<std::string, std::string>> params = {
      {"plain", field(1, 2, block("abcdef", m))},
      {"hash given", field(1, 2, block("abcdef", h))},
      {"data after the metadata", field(1, 2, field(2, 2, m) + field(1, 2, "abcdef"))},
      {"two data fields, the last counts", field(1, 2, field(1, 2, "zzzzzz") + field(2, 2, m) + field(1, 2, "abcdef"))},
      {"record in two parts, merged", field(1, 2, field(1, 2, "abcdef")) + field(1, 2, field(2, 2, m))},
      {"second part replaces the data", field(1, 2, block("zzzzzz", m)) + field(1, 2, field(1, 2, "abcdef"))},
      {"second part without data keeps it", field(1, 2, block("abcdef", m)) + field(1, 2, field(2, 2, h))},
      {"longer data", field(1, 2, block("abcdefgh", m))},
      {"no data", field(1, 2, field(2, 2, m))},
      {"short data", field(1, 2, block("abc", m))},
      {"unknown fields in the record", field(1, 2, block("abcdef", m) + field(9, 0, "\x05") + field(10, 2, "xy"))},
      {"record number with another wire type first", field(1, 0, "\x01") + field(1, 2, block("abcdef", m))},
      {"the flag field holds a block too", field(1, 2, block("abcdef", m)) + field(2, 2, block("qqqqqq", m))},
      {"cut inside the record", field(1, 2, block("abcdef", m)).substr(0, 9)},
      {"tag 0 inside the record", field(1, 2, block("abcdef", m) + std::string(1, '\0'))},
  };
  for (const auto& [what, bytes] : params) {
    const std::string graph =
        graph_bytes({record(3, "FromRawMemoryOp", bytes)}, 3);
    // Reads the graph with the given block reading and sums the result up as first hash word and
    // where the data lies, log text removed, followed by the block's bytes. On failure the bytes
    // part stays empty.
    const auto memory_of = [&](cg::BlockReading reading) {
      std::string memory;
      const std::string got = outcome([&] {
        const auto node = cg::deserialize_graph(graph.data(), graph.size(), reading)->get_node();
        const auto& object = *dynamic_cast<kesto::FromRawMemoryOp&>(*node).memory_object.value;
        memory.assign(static_cast<const char*>(object.get_data_ptr()), static_cast<std::size_t>(object.get_memory_size()));
        // The data lies in place when its pointer falls inside the graph's own buffer.
        const bool inside = static_cast<const char*>(object.get_data_ptr()) >= graph.data() &&
                            static_cast<const char*>(object.get_data_ptr()) < graph.data() + graph.size();
        return std::to_string(node->hash().h0) + (inside ? " in place" : " copied");
      });
      return got.substr(0, got.find(" / ")) + " " + memory;
    };
    const std::string copied = memory_of(cg::BlockReading::copied);
    std::string in_place = memory_of(cg::BlockReading::in_place);
    const auto where = in_place.find(" in place");
    // Renames " in place", nine characters, to " copied", so that an in-place result can be
    // compared with the copied one as one string.
    if (where != std::string::npos) in_place.replace(where, 9, " copied");
    EXPECT_EQ(in_place, copied) << what;
    // The in-place reading must leave the data in the buffer exactly when the copied reading
    // succeeds. Every accepted shape is read in place, and every refused one fails in both
    // readings.
    EXPECT_EQ(where != std::string::npos, copied.rfind("runtime_error", 0) != 0) << what << ": " << copied;
  }
}

// Blocks stay where they lie only in a graph that fetches no memory: one
// that does is evaluated over several turns, and the host writes into those
// bytes between them.
TEST(GraphReader, BlocksAreReadInPlaceOnlyInGraphsWithoutFetchers) {
  const auto memory = block_of(64);
  // A fetcher built from the block's own metadata, so the second graph differs from the first only
  // by the fetcher input.
  const auto fetcher = std::make_shared<kesto::DeserializedRawMemoryFetcher>(memory->get_meta_data());
  const auto block = [&] { return kesto::FromRawMemoryOp::make<0>(memory); };
  // Finds the first block among the root's direct inputs and tells whether its data points into
  // the given bytes.
  const auto lies_in = [](const std::string& bytes, cg::BlockReading reading) {
    const auto root = cg::deserialize_graph(bytes.data(), bytes.size(), reading)->get_node();
    for (const auto& input : root->get_children()) {
      if (auto* source = dynamic_cast<kesto::FromRawMemoryOp*>(input.get())) {
        const auto* data = static_cast<const char*>(source->memory_object.value->get_data_ptr());
        return data >= bytes.data() && data < bytes.data() + bytes.size();
      }
    }
    ADD_FAILURE() << "no block";
    return false;
  };
  // A graph whose only memory source is the block, so in-place reading may keep the block in the
  // buffer.
  const std::string alone = cg::serialize_graph(kesto::AbsOp::make<0>(block()));
  const std::string with_fetcher = cg::serialize_graph(kesto::AddOp::make<0>(
      block(), kesto::FromRawMemoryFetcherOp::make<0>(std::shared_ptr<kesto::RawMemoryFetcher>(fetcher), ml::CPU)));
  EXPECT_TRUE(lies_in(alone, cg::BlockReading::in_place));
  EXPECT_FALSE(lies_in(alone, cg::BlockReading::copied));
  // With a fetcher in the graph, even an in-place request copies the block.
  EXPECT_FALSE(lies_in(with_fetcher, cg::BlockReading::in_place));
}

TEST(GraphReader, EveryCutOfAGraphIsRefused) {
  model_graph_nodes::FromTextOp text;
  text.set_text("some words");
  // Record 7 is never reached from root 9. The full bytes read as a FromTextOp root.
  const std::string bytes = graph_bytes({record(7, "NoneOp", "", {}), record(9, "FromTextOp", text.SerializeAsString())}, 9);
  ASSERT_EQ(cg::deserialize_graph(bytes)->get_node()->get_op_name(), "FromTextOp");
  // Every shorter prefix, from empty upwards, must fail with runtime_error: none may parse to a
  // smaller graph, and none may fail with another kind of exception.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const auto f = failureOf([&] { cg::deserialize_graph(bytes.substr(0, length)); });
    EXPECT_EQ(f.kind, "runtime_error") << "cut at " << length << ": " << f.what;
  }
}

TEST(GraphReader, RepeatedRecordsOfOneNodeBuildItOnce) {
  // A writer that emits a node once per path repeats its record unchanged.
  model_graph_nodes::FromIntOp one;
  one.set_val(1);
  const auto handle = cg::deserialize_graph(
      graph_bytes({record(3, "FromIntOp", one.SerializeAsString()), record(3, "FromIntOp", one.SerializeAsString())}, 3));
  EXPECT_EQ(handle->get_node()->get_received_id(), 3);
  // The rebuilt node hashes like a fresh FromIntOp holding 1, so the repeat added nothing.
  EXPECT_EQ(handle->get_node()->hash(), int_node(1)->hash());
}

TEST(NodeFactory, BuildsByExactNameAndConstructorIndex) {
  // Both values are set, so the chosen constructor index alone decides which one the node takes.
  model_graph_nodes::FromSimpleValueOp both;
  both.set_value_float(0.5f);
  both.set_value_double(0.25);
  const std::string both_bytes = both.SerializeAsString();
  // Unknown fields in a payload are no fault.
  const std::string none_with_extra = "\x08\x01";
  // Stands in the id map under id 1, the id that AddOp's input reference names.
  NodePtr n1_shared = kesto::testing::image();
  // The payload carries add_f, add_d, input and norm. Constructor 4 must take input, add_d and
  // norm, and leave add_f unset at 0 despite the 9.0.
  model_graph_nodes::AddOp add4;
  add4.mutable_input()->set_id(1);
  add4.mutable_input()->set_is_set(true);
  add4.set_add_f(9.0f);
  add4.set_add_d(0.5);
  add4.set_norm(static_cast<basic_types::NormalizationEnumMessage>(2));
  const std::string add4_bytes = add4.SerializeAsString();
  struct Case {
    const char* what;
    model_graph::Node record;
    std::function<bool(kesto::BaseNodeOp&)> check;
  };
  const Case cases[] = {
      {"float constructor takes value_float", record(11, "FromSimpleValueOp", both_bytes, {}, 2),
       [](kesto::BaseNodeOp& n) { return n.is_equal(kesto::FromSimpleValueOp::make<2>(0.5f).get()); }},
      {"double constructor takes value_double", record(12, "FromSimpleValueOp", both_bytes, {}, 3),
       [](kesto::BaseNodeOp& n) { return n.is_equal(kesto::FromSimpleValueOp::make<3>(0.25).get()); }},
      {"parameterless type, payload with an unknown field", record(13, "NoneOp", none_with_extra),
       [](kesto::BaseNodeOp& n) { return n.get_op_name() == "NoneOp"; }},
      {"AddOp 4 takes input, add_d and the value range", record(21, "AddOp", add4_bytes, {1}, 4),
       [&](kesto::BaseNodeOp& n) {
         auto& add = dynamic_cast<kesto::AddOp&>(n);
         return add.input.value == n1_shared && add.add_d.value == 0.5 && add.norm.value == 2 && add.norm.is_set &&
                !add.add_f.is_set && add.add_f.value == 0.0f;
       }},
      {"ArangeOp from an empty payload", record(22, "ArangeOp"),
       [](kesto::BaseNodeOp& n) {
         auto& arange = dynamic_cast<kesto::ArangeOp&>(n);
         // Even with an empty payload, range_begin comes out set, and the other fields checked
         // stay 0.
         return arange.range_begin.is_set && arange.range_end.value == 0 && arange.device.value == 0 &&
                arange.data_type.value == 0;
       }},
      {"negative id", record(-5, "FromIntOp"),
       [](kesto::BaseNodeOp& n) { return n.get_received_id() == -5 && n.get_constructor_index() == 0; }},
  };
  for (const auto& c : cases) {
    // The map passed to the factory resolves input ids to nodes already built.
    const kesto::NodeIdMap ids = {{1, n1_shared}};
    // The record is rebuilt field for field from the message: id, name, parameters, input ids and
    // constructor index.
    const kesto::NodeRecord record{c.record.id(), c.record.name(), c.record.serialized_params(),
                                   {c.record.children_ids().begin(), c.record.children_ids().end()},
                                   c.record.used_constructor_id()};
    const NodePtr node = kesto::node_from_record(record, ids);
    ASSERT_TRUE(node) << c.what;
    EXPECT_EQ(node->get_received_id(), c.record.id()) << c.what;
    EXPECT_TRUE(c.check(*node)) << c.what;
    EXPECT_EQ(ids.size(), 1u) << c.what;
  }
}

TEST(NodeFactory, RegisteredClassesFollowTheConstructorIndexTable) {
  // Maps each type name to its constructors' field lists, indexed by constructor number.
  std::map<std::string, std::vector<std::vector<std::string>>> table;
  for (const auto& row : kesto::testing::kConstructorIndexTable) {
    auto& rows = table[row.type];
    // Rows of a type must come in index order, counting up from 0 with no gap or repeat.
    EXPECT_EQ(row.index, static_cast<int>(rows.size())) << row.type << ": indexes count up from 0";
    rows.push_back(row.field_list());
  }
  std::set<std::string> registered;
  // Every registered type must have rows in the table, the same number of constructors, and the
  // same fields for each of them.
  for (const auto& type : kesto::NodeRegistry::all()) {
    const std::string name = type.name();
    registered.insert(name);
    auto found = table.find(name);
    ASSERT_NE(found, table.end()) << name << " is registered but has no constructors in the table";
    const auto& rows = found->second;
    EXPECT_EQ(type.constructor_count, static_cast<int>(rows.size())) << name;
    for (int i = 0; i < type.constructor_count; ++i) {
      EXPECT_EQ(type.constructor_fields(i), rows[static_cast<std::size_t>(i)]) << name << " constructor " << i;
    }
    // Indexes just outside the range, -1 and the count, must give no fields.
    for (int i : {-1, type.constructor_count}) EXPECT_TRUE(type.constructor_fields(i).empty()) << name << " " << i;
  }
  std::string waiting;
  // Table types that are not registered are only printed and do not fail the test.
  for (const auto& [name, rows] : table) {
    if (!registered.count(name)) waiting += " " + name;
  }
  std::cout << "node types without a registered class in this library:" << waiting << "\n";
}

TEST(NodeFactory, ConstructorIndexTableFollowsTheParameterSchema) {
  // The schema file that holds FromIntOp's message, searched for every type in the table.
  const auto* file = model_graph_nodes::FromIntOp::descriptor()->file();
  int last_message = -1;
  std::string last_type;
  for (const auto& row : kesto::testing::kConstructorIndexTable) {
    const auto* message = file->FindMessageTypeByName(row.type);
    ASSERT_NE(message, nullptr) << row.type;
    // Each new type's message must come later in the schema than the previous one. A type's rows
    // must therefore be contiguous and follow the schema's order: a type appearing again later
    // would fail here.
    if (row.type != last_type) {
      EXPECT_GT(message->index(), last_message) << row.type << " is out of the schema's order";
      last_message = message->index();
      last_type = row.type;
    }
    for (const auto& name : row.field_list()) {
      const auto* field = message->FindFieldByName(name);
      ASSERT_NE(field, nullptr) << row.type << "." << name;
      // Constructor fields must have odd numbers. The message calls an even-numbered field a
      // set-flag twin.
      EXPECT_EQ(field->number() % 2, 1) << row.type << "." << name << " is a set-flag twin";
    }
  }
}

}  // namespace
