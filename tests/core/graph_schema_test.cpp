/*
 * Pins the generated model_graph schema by reading its descriptors: the file name, package,
 * dependency, the one enum, and every message with its fields in declaration order. It then checks
 * the exact serialized bytes of a few filled messages, and how parsing treats packed and unpacked
 * lists, unknown enum values, invalid UTF-8 and empty submessages. field_signatures renders each
 * field as number, name, optional repeated and type, so reordering, renaming or retyping any field
 * fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_text.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace {

using kesto::test::field_signatures;
using kesto::test::from_hex;
using kesto::test::to_hex;

TEST(GraphSchema, MessagesAndFieldsAsDeclared) {
  const auto* file = model_graph::Graph::descriptor()->file();
  EXPECT_EQ(file->name(), "source/computation_graph/schema/graph.proto");
  EXPECT_EQ(file->package(), "model_graph");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "ai-schemas/basic_types.proto");

  ASSERT_EQ(file->enum_type_count(), 1);
  const auto* kind = file->enum_type(0);
  EXPECT_EQ(kind->name(), "KestoIndexType");
  ASSERT_EQ(kind->value_count(), 4);
  const char* kinds[] = {"NONE", "INT", "SLICE", "NODEOP"};
  // Each enum value is checked by position and number, so reordering or renumbering fails.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(kind->value(i)->name(), kinds[i]);
    EXPECT_EQ(kind->value(i)->number(), i);
  }

  struct Case {
    const char* message;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"NodeId", {"1 id int32", "2 is_set bool"}},
      {"RemoteSourceId", {"1 id int32"}},
      {"LabNorms", {"1 l_norm double", "2 l_cent double", "3 ab_norm double"}},
      {"ModelInferenceArgs",
       {"1 backend int64", "2 use_half int64", "3 seed int64", "4 run_threaded int64", "5 plot_inputs int64",
        "6 gpu_mem_opti int64", "7 empty_cache_after_inference int64", "8 experimental_torchscript_autocast int64",
        "9 backends repeated basic_types.Backend"}},
      {"MultisampleInferenceArgs",
       {"1 parallel int64", "2 samples int64", "3 jitter_interpolation int64", "4 jitter_keep_size int64",
        "5 max_extension int64", "6 padding_mode int64", "7 result_to_input_num int64",
        "8 result_to_input_denum int64", "9 allow_mirroring int64"}},
      {"SlicedInferenceArgs",
       {"1 parallel int64", "2 slices int64", "3 overlap int64", "4 result_to_input_num int64",
        "5 result_to_input_denum int64"}},
      {"InferenceArgsCollection",
       {"1 inference_args model_graph.ModelInferenceArgs", "2 mode int64",
        "3 multi_args model_graph.MultisampleInferenceArgs", "4 sliced_args model_graph.SlicedInferenceArgs"}},
      {"Node",
       {"1 id int32", "2 name string", "3 serialized_params bytes", "4 children_ids repeated int32",
        "5 used_constructor_id int32"}},
      {"CvMat", {"1 elemSize int64", "2 cols int64", "3 rows int64", "4 elemType int64", "5 data bytes"}},
      {"Tuple", {"1 a int64", "2 b int64"}},
      {"KestoHash", {"1 a int64", "2 b int64", "3 c int64", "4 d int64"}},
      {"IntFetcher", {"1 a int64"}},
      {"Graph", {"1 nodes repeated model_graph.Node", "2 last_node_id int32"}},
      {"Slice", {"1 start int64", "2 stop int64", "3 step int64"}},
      {"KestoIndex",
       {"1 type model_graph.KestoIndexType", "2 integer int64", "3 slice model_graph.Slice",
        "4 node_op_to_eval model_graph.NodeId"}},
      {"KestoIndexVec", {"1 idxs repeated model_graph.KestoIndex"}},
      {"RawMemoryMetadata",
       {"1 order int64", "2 type int64", "3 color_format int64", "4 norm int64", "5 memory_sizes repeated int64",
        "6 hash model_graph.KestoHash", "7 device int64"}},
      {"RawMemoryObject", {"1 data bytes", "2 metadata model_graph.RawMemoryMetadata"}},
      {"RawMemoryFetcher", {"1 metadata model_graph.RawMemoryMetadata"}},
  };
  // Comparing the count first makes any added or removed message fail before the loop pairs
  // messages with cases by index.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ(file->message_type(i)->name(), cases[i].message);
    EXPECT_EQ(field_signatures(file->message_type(i)), cases[i].fields);
  }
}

TEST(GraphSchema, WireBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  };
  model_graph::Graph one_node;
  auto* node = one_node.add_nodes();
  node->set_name("NoneOp");

  model_graph::Node with_children;
  with_children.set_id(3);
  with_children.add_children_ids(1);
  with_children.add_children_ids(2);
  with_children.set_used_constructor_id(2);

  model_graph::RawMemoryMetadata zero_hash;
  // Touching the hash makes it present even with every field zero, so it is written as an empty
  // submessage.
  zero_hash.mutable_hash();

  // A NodeId left at its defaults serializes to nothing at all.
  model_graph::NodeId absent_input;

  model_graph::KestoIndex slice;
  slice.set_type(model_graph::SLICE);
  // start stays 0 and so does not appear in the bytes.
  slice.mutable_slice()->set_stop(10);
  slice.mutable_slice()->set_step(1);

  const Case cases[] = {
      // Node 0 is written without its id; last_node_id 0 is absent too.
      {"one node", one_node.SerializeAsString(), "0A 08 12 06 4E 6F 6E 65 4F 70"},
      {"children packed", with_children.SerializeAsString(), "08 03 22 02 01 02 28 02"},
      {"zero hash present", zero_hash.SerializeAsString(), "32 00"},
      {"default node id", absent_input.SerializeAsString(), ""},
      {"slice entry", slice.SerializeAsString(), "08 02 1A 04 10 0A 18 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.expected) << c.what;
}

TEST(GraphSchema, ReadingRules) {
  // Children arrive unpacked as well as packed.
  model_graph::Node node;
  // The input mixes unpacked and packed encodings of children_ids, and parsing must append them in
  // arrival order.
  ASSERT_TRUE(node.ParseFromString(from_hex("20 01 22 02 02 03 20 04")));
  EXPECT_EQ(std::vector<int>(node.children_ids().begin(), node.children_ids().end()),
            (std::vector<int>{1, 2, 3, 4}));
  // The index kind is an open enumeration: 7 is kept for the reader to refuse.
  model_graph::KestoIndex entry;
  ASSERT_TRUE(entry.ParseFromString(from_hex("08 07")));
  // The unknown number is kept as the field's value rather than dropped.
  EXPECT_EQ(static_cast<int>(entry.type()), 7);
  // A node name must be UTF-8.
  EXPECT_FALSE(node.ParseFromString(from_hex("12 01 FF")));
  // A present but empty hash differs from an absent one.
  model_graph::RawMemoryMetadata metadata;
  ASSERT_TRUE(metadata.ParseFromString(from_hex("32 00")));
  EXPECT_TRUE(metadata.has_hash());
  // ParseFromString clears the message first, so parsing empty input removes the hash that was
  // present before.
  ASSERT_TRUE(metadata.ParseFromString(""));
  EXPECT_FALSE(metadata.has_hash());
}

}  // namespace
