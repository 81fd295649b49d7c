// Node parameters that travel as model_graph messages: each kind written into
// its field of a real parameter message, sent as bytes and read back, and the
// malformed forms a reader in another process must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/node_member_wire.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/nodes/value_nodes.h"
#include "computation_graph/ops/base_op.h"
#include "failure.h"

namespace {

namespace ml = kesto::ml_core;
using google::protobuf::Message;
using kesto::NodeIdMap;
using kesto::NodePtr;
using kesto::ParamKind;
using kesto::testing::outcome;

// Looks the field up by name in the message's own descriptor. An unknown name records a failure
// that names the field, and the lookup result is still returned, so the test goes on.
const google::protobuf::FieldDescriptor* field_of(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// Writes `value` into field `name` of a fresh M, sends it as bytes and reads
// the field back from the parsed copy.
template <class M, class T>
T round_trip(const char* name, const T& value, const NodeIdMap& ids = {}, std::string* bytes = nullptr) {
  // Writing into one message and reading from a second one parsed from the serialized bytes means
  // the reader sees only what survives the wire, never state left behind in the written object.
  M written;
  ParamKind<T>::write(written, field_of(written, name), value);
  M received;
  EXPECT_TRUE(received.ParseFromString(written.SerializeAsString()));
  // The bytes are serialized a second time only when a caller asks for them, so a test can inspect
  // the wire form itself.
  if (bytes) *bytes = written.SerializeAsString();
  // The id map is passed to the reader so that node references stored as ids can be resolved back
  // to live nodes; kinds without references ignore the default empty map.
  return ParamKind<T>::read(received, field_of(received, name), ids);
}

// Starts from a default-constructed hash, lets the callback mix one member into it and returns the
// result, so a member's hash can be compared against a hash built by hand.
ml::KestoHash hash_of_member(const std::function<void(ml::KestoHash&)>& mix) {
  ml::KestoHash h;
  mix(h);
  return h;
}

TEST(NodeMemberWire, CompositeParametersComeBackEqual) {
  // Hashes: four lanes, bit for bit, also with the top bit set.
  const ml::KestoHash hash(-1, 2, std::numeric_limits<long long>::min(), 0x0123456789abcdefLL);
  EXPECT_EQ((round_trip<model_graph_nodes::FromSavedFileOp>("hash", hash)), hash);
  // Writes the hash directly to check the lane-to-field mapping. Lane a holds -1 and lane c holds
  // the int64 minimum, so the signed wire fields keep each bit pattern unchanged.
  model_graph_nodes::FromSavedFileOp saved;
  ParamKind<ml::KestoHash>::write(saved, field_of(saved, "hash"), hash);
  EXPECT_EQ(saved.hash().a(), -1);
  EXPECT_EQ(saved.hash().c(), std::numeric_limits<int64_t>::min());

  ml::LAB_NORMS norms;
  norms.l_norm = 100.0;
  norms.l_cent = -50.0;
  norms.ab_norm = 110.5;
  EXPECT_TRUE((round_trip<model_graph_nodes::ToColorOp>("lab_norms", norms)) == norms);

  // Inference settings: every member comes back, use_half and the jitter
  // padding mode included; absent records stay absent.
  struct ArgsCase {
    const char* what;
    ml::InferenceArgsCollection args;
  };
  // Only the model settings are filled in; mode keeps its default and neither optional record is
  // present.
  ml::InferenceArgsCollection plain;
  plain.inference_args.backends = {basic_types::Backend(1), basic_types::Backend(2)};
  plain.inference_args.use_half = 0;
  plain.inference_args.seed = -3;
  plain.inference_args.run_threaded = 1;
  plain.inference_args.plot_inputs = 1;
  plain.inference_args.gpu_mem_opti = 2;
  plain.inference_args.empty_cache_after_inference = 1;
  plain.inference_args.experimental_torchscript_autocast = 1;
  // Copies plain so that this case adds only the mode and a fully filled multi-sample record, set
  // positionally, on top of the same model settings.
  ml::InferenceArgsCollection multi = plain;
  multi.mode = 1;
  multi.multi_args = ml::MultisampleInferenceArgs{2, 8, 1, 3, 1, 16, 2, 3, 4};
  ml::InferenceArgsCollection sliced;
  sliced.mode = 2;
  sliced.sliced_args = ml::SlicedInferenceArgs{2, 4, 8, 1, 2};
  // The four cases cover no records, model settings only, and each optional record once.
  const ArgsCase args_cases[] = {{"defaults", ml::InferenceArgsCollection()},
                                 {"plain", plain},
                                 {"multi-sample", multi},
                                 {"sliced", sliced}};
  for (const auto& c : args_cases) {
    const auto back = round_trip<model_graph_nodes::InferenceOp>("inference_args", c.args);
    EXPECT_TRUE(back == c.args) << c.what;
    // Record presence is checked on its own because == treats a present record with default values
    // as equal to an absent one.
    EXPECT_EQ(back.multi_args.has_value(), c.args.multi_args.has_value()) << c.what;
    EXPECT_EQ(back.sliced_args.has_value(), c.args.sliced_args.has_value()) << c.what;
    EXPECT_EQ(back.mode, c.args.mode) << c.what;
    EXPECT_EQ(back.inference_args.use_half, c.args.inference_args.use_half) << c.what;
    // == and the settings hash both ignore the autocast flag, so only an explicit check shows that
    // it survives the trip.
    EXPECT_EQ(back.inference_args.experimental_torchscript_autocast,
              c.args.inference_args.experimental_torchscript_autocast)
        << c.what;
    if (c.args.multi_args) {
      // Mirroring is likewise outside == and the hash. Padding mode is compared by ==, but it is
      // checked here as well to point straight at the field.
      EXPECT_EQ(back.multi_args->padding_mode, c.args.multi_args->padding_mode) << c.what;
      EXPECT_EQ(back.multi_args->allow_mirroring, c.args.multi_args->allow_mirroring) << c.what;
    }
    // The hash mixes in each present record, so a record that is lost or added on the wire changes
    // it even where == would still pass.
    EXPECT_EQ(ml::hashInferenceArgs(back), ml::hashInferenceArgs(c.args)) << c.what;
  }

  // Model bytes travel unchanged, zero and 0xFF bytes too; each byte hashes
  // as a sign-extended 32-bit value.
  const std::vector<char> model = {'\x00', '\xff', 'a', '\x80'};
  // Bytes 0x00, 0xFF, 'a' and 0x80 round-trip unchanged. For the hash, each byte is widened to a
  // 4-byte int with sign extension: 0xFF becomes -1, 0x80 becomes -128, and 'a' becomes 97.
  EXPECT_EQ((round_trip<model_graph_nodes::InferenceOp>("model_bytes", model)), model);
  const auto byte_hash = hash_of_member([&](ml::KestoHash& h) { kesto::mix_member_into_hash(h, model); });
  ml::KestoHash expected;
  for (int32_t widened : {0, -1, 97, -128}) ml::mixDataIntoHash(&widened, 4, expected);
  EXPECT_EQ(byte_hash, expected);
}

TEST(NodeMemberWire, IndexListsKeepEntriesAndResolveNodes) {
  // The id map holds this one node under its own number, so a node entry in the index list can
  // only resolve to this exact pointer.
  NodePtr n = kesto::FromIntOp::make<0>(3);
  const NodeIdMap ids = {{n->get_node_number(), n}};
  // One entry of each kind, in order: an integer, a slice of start 1, stop 9 and step 2, a node
  // wrapped in an op, and a default entry that reads back as none.
  const std::vector<ml::KestoIndex> indices = {ml::KestoIndex(int64_t{7}),
                                               ml::KestoIndex(ml::Slice(1, 9, 2)),
                                               ml::KestoIndex(std::make_shared<kesto::ops::BaseOp>(n)),
                                               ml::KestoIndex()};
  const auto back = round_trip<model_graph_nodes::IndexOp>("indices", indices, ids);
  // ASSERT rather than EXPECT, because the indexing below needs all four entries to exist.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_TRUE(back[0].is_integer() && back[0].get_integer() == 7);
  ASSERT_TRUE(back[1].is_slice());
  EXPECT_EQ(back[1].get_slice().start, 1);
  EXPECT_EQ(back[1].get_slice().stop, 9);
  EXPECT_EQ(back[1].get_slice().step, 2);
  ASSERT_TRUE(back[2].is_node());
  // Pointer equality shows the entry was resolved through the id map, not rebuilt as a new node.
  EXPECT_EQ(kesto::index_entry_node(back[2]), n);
  EXPECT_TRUE(back[3].is_none());

  // Children of an index list are its node entries, in order.
  std::vector<std::shared_ptr<kesto::BaseNodeOp>> children;
  // The integer, slice and none entries contribute no children, so the single child is the node
  // entry.
  ParamKind<std::vector<ml::KestoIndex>>::children(back, children);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], n);

  // A slice entry without its slice message reads as 0, 0, 0 (no defaults).
  model_graph_nodes::IndexOp bare;
  // The entry's type says SLICE, but its slice sub-message is never created, so the reader can
  // only see the message's zero values.
  bare.mutable_indices()->add_idxs()->set_type(model_graph::SLICE);
  const auto bare_back = ParamKind<std::vector<ml::KestoIndex>>::read(bare, field_of(bare, "indices"), ids);
  ASSERT_EQ(bare_back.size(), 1u);
  EXPECT_EQ(bare_back[0].get_slice().start, 0);
  EXPECT_EQ(bare_back[0].get_slice().stop, 0);
  EXPECT_EQ(bare_back[0].get_slice().step, 0);
}

TEST(NodeMemberWire, NodeReferencesResolveOnlyWhenSet) {
  NodePtr zero = kesto::FromIntOp::make<0>(0);
  NodePtr other = kesto::FromIntOp::make<0>(1);
  // Id 0 is mapped to a real node on purpose. An unset reference carries the default id 0, so
  // these cases show that the set flag, not the id, decides whether a reference resolves.
  const NodeIdMap ids = {{0, zero}, {zero->get_node_number(), zero}, {other->get_node_number(), other}};
  struct Case {
    const char* what;
    std::function<void(model_graph_nodes::AbsOp&)> fill;
    NodePtr expected;
  };
  // Only a reference with the flag set and a known id yields a node. An unknown id with the flag
  // set reads as null rather than failing.
  const Case cases[] = {
      {"absent reference", [](model_graph_nodes::AbsOp&) {}, nullptr},
      {"present but not set, id 0", [](model_graph_nodes::AbsOp& m) { m.mutable_input(); }, nullptr},
      {"not set, id of a node", [&](model_graph_nodes::AbsOp& m) { m.mutable_input()->set_id(other->get_node_number()); },
       nullptr},
      {"set, id 0",
       [](model_graph_nodes::AbsOp& m) {
         m.mutable_input()->set_id(0);
         m.mutable_input()->set_is_set(true);
       },
       zero},
      {"set, unknown id",
       [](model_graph_nodes::AbsOp& m) {
         m.mutable_input()->set_id(-12345);
         m.mutable_input()->set_is_set(true);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    model_graph_nodes::AbsOp m;
    c.fill(m);
    model_graph_nodes::AbsOp received;
    // Each case goes through serialized bytes, so the set flag and the id are read exactly as
    // another process would receive them.
    ASSERT_TRUE(received.ParseFromString(m.SerializeAsString()));
    EXPECT_EQ(ParamKind<NodePtr>::read(received, field_of(received, "input"), ids), c.expected) << c.what;
  }

  // List entries carry no set flag and resolve by id.
  const kesto::NodeList list = {other, zero, other};
  EXPECT_EQ((round_trip<model_graph_nodes::CatOp>("inputs", list, ids)), list);
}

TEST(NodeMemberWire, RawMemoryTravelsWithItsDescription) {
  std::vector<float> pixels = {1, 2, 3, 4, 5, 6};
  // Six 32-bit floats described as a 2 by 3 block on CPU, 2 × 3 × 4 = 24 bytes. The reader gets a
  // pointer to the vector's storage, not a copy of it.
  auto memory = std::make_shared<kesto::RawMemoryObject>(pixels.data(), ml::FLOAT_32, ml::RGB, std::vector<int64_t>{2, 3},
                                                         ml::HWC, ml::ZERO_TO_ONE, ml::CPU, std::nullopt, false);
  std::string bytes;
  const auto back = round_trip<model_graph_nodes::FromRawMemoryOp>("memory_object", memory, {}, &bytes);
  model_graph_nodes::FromRawMemoryOp sent;
  ASSERT_TRUE(sent.ParseFromString(bytes));
  // The wire carries the data bytes themselves, exactly 24 of them, with nothing added.
  EXPECT_EQ(sent.memory_object().data().size(), 24u);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_ownership());
  // The read-back object owns a block of its own and does not point back at the sender's vector,
  // yet its bytes, hash and description all match.
  EXPECT_NE(back->get_data_ptr(), static_cast<void*>(pixels.data()));
  EXPECT_EQ(std::memcmp(back->get_data_ptr(), pixels.data(), 24), 0);
  EXPECT_EQ(back->get_hash(), memory->get_hash());
  EXPECT_TRUE(back->is_similar(*memory));
  EXPECT_EQ(back->get_color_format(), ml::RGB);
  EXPECT_EQ(back->get_value_range(), ml::ZERO_TO_ONE);
  // The node took the message's bytes over; copies of it own blocks of their
  // own, and assigning over it or dropping it frees the bytes it took.
  kesto::RawMemoryObject copy(*back);
  EXPECT_TRUE(copy.has_ownership());
  EXPECT_NE(copy.get_data_ptr(), back->get_data_ptr());
  EXPECT_TRUE(copy.is_similar(*back));
  kesto::RawMemoryObject assigned;
  assigned = *back;
  EXPECT_NE(assigned.get_data_ptr(), back->get_data_ptr());
  EXPECT_TRUE(assigned.is_similar(*back));
  // Moving out of the read-back object keeps the bytes intact. The assignment that follows then
  // gives the moved-from object fresh contents from the copy.
  kesto::RawMemoryObject moved(std::move(*back));
  EXPECT_EQ(std::memcmp(moved.get_data_ptr(), pixels.data(), 24), 0);
  *back = copy;
  EXPECT_TRUE(back->is_similar(moved));

  // A fetcher sends its description only; the one read back can describe the
  // memory but never fetch it.
  auto fetcher = std::make_shared<kesto::DeserializedRawMemoryFetcher>(memory->get_meta_data());
  const auto fetched_back = round_trip<model_graph_nodes::FromRawMemoryFetcherOp>(
      "memory_fetcher", std::shared_ptr<kesto::RawMemoryFetcher>(fetcher));
  ASSERT_TRUE(fetched_back);
  const auto metadata = fetched_back->get_metadata();
  EXPECT_EQ(metadata->get_hash(), memory->get_hash());
  EXPECT_EQ(metadata->get_memory_sizes(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(metadata->get_order(), ml::HWC);
  EXPECT_EQ(metadata->get_device(), ml::CPU);
  EXPECT_THROW(fetched_back->fetch(), std::runtime_error);
}

// A raw memory message with the given sizes, type, device and data length.
model_graph::RawMemoryObject memory_message(std::vector<int64_t> sizes, int64_t type, int64_t device,
                                            std::size_t data_bytes) {
  // The data is filled with 0x01 bytes of the requested length. Its content never matters here;
  // only its length is checked against the sizes and element type.
  model_graph::RawMemoryObject m;
  for (int64_t s : sizes) m.mutable_metadata()->add_memory_sizes(s);
  m.mutable_metadata()->set_type(type);
  m.mutable_metadata()->set_device(device);
  m.set_data(std::string(data_bytes, '\x01'));
  return m;
}

TEST(NodeMemberWire, MalformedMembersAreRefusedBeforeAnythingIsRead) {
  // Held as int64 because the metadata's type field is set from a plain integer; the unknown-type
  // case below passes 99 the same way.
  const int64_t f32 = ml::FLOAT_32;
  const std::string short_data = "runtime_error: raw memory object data is shorter than its sizes and type call for";
  const std::string no_count =
      "runtime_error: raw memory object with sizes or element type that give no byte count";
  struct Case {
    const char* what;
    std::function<std::string()> read;
    std::string expected_start;
  };
  // Copied out of the message or taking its bytes over, a block reads alike.
  auto memory_case = [](model_graph::RawMemoryObject m) {
    return [m] {
      const std::string copied = outcome(
          [&] { return std::to_string(kesto::from_raw_memory_object_message(m)->get_memory_size()); });
      model_graph::RawMemoryObject taken_from = m;
      const std::string taken = outcome(
          [&] { return std::to_string(kesto::take_raw_memory_object_message(taken_from)->get_memory_size()); });
      // Only the text before " / " is compared, so two readers count as agreeing when their
      // leading result or error text matches. When they disagree, both are shown so the case fails
      // with each reader's outcome.
      const auto result = [](const std::string& line) { return line.substr(0, line.find(" / ")); };
      return result(taken) == result(copied) ? copied : "copied: " + copied + ", taken: " + taken;
    };
  };
  auto index_case = [](model_graph::KestoIndexVec m) {
    // Reads with an empty id map and reports the entry count, so any successful read shows up as a
    // number instead of an error.
    return [m] { return std::to_string(kesto::from_index_vec_message(m, {}).size()); };
  };
  model_graph::KestoIndexVec bad_type;
  // Type 7 is a value the reader is expected to refuse with the node-member error below.
  bad_type.add_idxs()->set_type(static_cast<model_graph::KestoIndexType>(7));
  // Sizes {2, 3} of float32 need 24 bytes. Longer data is accepted and still gives 24, and an
  // empty sizes list counts as one element of 4 bytes. Short or absent data is refused. Sizes of
  // 2^40 × 2^40, int64 max × 2, a negative size or type 99 give no byte count at all. Non-CPU
  // memory is refused outright.
  const Case cases[] = {
      {"exact data", memory_case(memory_message({2, 3}, f32, 0, 24)), "24"},
      {"longer data", memory_case(memory_message({2, 3}, f32, 0, 30)), "24"},
      {"empty sizes list, one element", memory_case(memory_message({}, f32, 0, 4)), "4"},
      {"short data", memory_case(memory_message({2, 3}, f32, 0, 23)), short_data},
      {"no data", memory_case(memory_message({1}, f32, 0, 0)), short_data},
      {"huge sizes", memory_case(memory_message({int64_t{1} << 40, int64_t{1} << 40}, f32, 0, 8)), no_count},
      {"size product past int64", memory_case(memory_message({std::numeric_limits<int64_t>::max(), 2}, f32, 0, 8)),
       no_count},
      {"negative size", memory_case(memory_message({-1, 4}, f32, 0, 64)), no_count},
      {"unknown element type", memory_case(memory_message({2}, 99, 0, 64)), no_count},
      {"memory on another device", memory_case(memory_message({2}, f32, ml::MPS, 64)),
       "runtime_error: raw memory object on the wire is not CPU memory"},
      {"index entry of unknown type", index_case(bad_type), "runtime_error: Cannot serialize node member."},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.read);
    // Only the expected start is compared, so any detail that follows an error text does not fail
    // the case.
    EXPECT_EQ(got.substr(0, c.expected_start.size()), c.expected_start) << c.what << ": " << got;
  }
}

}  // namespace
