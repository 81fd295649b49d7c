/*
 * Tests the kesto::util protobuf helpers. find_invalid_utf8 searches a message, including nested
 * and repeated messages, and returns the full name of the first string field whose text is not
 * UTF-8; bytes fields are not checked. serialize_checked throws and logs instead of writing such a
 * text. parse_checked throws on malformed input and leaves the message without its parsed fields.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ai-schemas/model_metadata.pb.h"
#include "logsink/capture_sink.h"
#include "proto/message_io.h"
#include "source/computation_graph/schema/full/generated/all_proto.pb.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace {

using kesto::util::find_invalid_utf8;
using kesto::util::parse_checked;
using kesto::util::serialize_checked;

TEST(MessageIo, FindsTextsThatAreNotUtf8) {
  model_graph_nodes::InferenceOp op;
  // A bytes field may hold any bytes, so it never counts as invalid.
  op.set_model_bytes("\xFF\x00", 2);  // bytes, not text
  // A valid two-byte UTF-8 sequence, so the message still passes.
  op.set_model_ident("caf\xC3\xA9");
  EXPECT_EQ(find_invalid_utf8(op), std::nullopt);
  op.set_payload_folder("/tmp/\xFF");
  EXPECT_EQ(find_invalid_utf8(op), "model_graph_nodes.InferenceOp.payload_folder");
  op.clear_payload_folder();
  op.set_is_method_set("\xC3");  // a companion is a text too
  EXPECT_EQ(find_invalid_utf8(op), "model_graph_nodes.InferenceOp.is_method_set");

  // Nested and repeated messages are searched.
  model_metadata::ExportedModel model;
  model.add_inputs()->mutable_content()->mutable_string_to_tokenize_message()->set_text("ok");
  model.add_inputs()->mutable_content()->mutable_string_to_tokenize_message()->set_text("\xED\xA0\x80");
  // The result is the field's full name within its own message type, not a path from the root
  // message.
  EXPECT_EQ(find_invalid_utf8(model), "basic_types.StringToTokenizeMessage.text");
  model_graph::Graph graph;
  graph.add_nodes()->set_name("AbsOp");
  graph.add_nodes()->set_name("Abs\xFF");
  EXPECT_EQ(find_invalid_utf8(graph), "model_graph.Node.name");
}

TEST(MessageIo, WriterRefusesWhatReadersWouldRefuse) {
  kesto::Logging::CaptureLog log;
  model_graph_nodes::FromTextOp op;
  op.set_text("abc");
  // Field 1 as a length-delimited record of 3 bytes, followed by the text.
  EXPECT_EQ(serialize_checked(op), std::string("\x0A\x03" "abc"));
  op.set_text("ab\xFF");
  // The log line names both the field and the refusal.
  EXPECT_THROW(serialize_checked(op), std::runtime_error);
  EXPECT_TRUE(log.contains("text of model_graph_nodes.FromTextOp.text is not UTF-8, not sent"));
}

TEST(MessageIo, FailedParseIsAnErrorAndLeavesNothingBehind) {
  kesto::Logging::CaptureLog log;
  model_graph_nodes::SumOp op;
  // A complete input, then a packed list that runs past the end.
  const std::string bytes("\x0A\x02\x08\x05\x1A\x05\x01", 7);
  EXPECT_THROW(parse_checked(op, bytes), std::runtime_error);
  // Even the input that parsed completely is cleared once the rest fails.
  EXPECT_FALSE(op.has_input());
  EXPECT_TRUE(log.contains("could not parse model_graph_nodes.SumOp"));
  // The same message parses again after a failure.
  parse_checked(op, std::string("\x0A\x02\x08\x05", 4));
  EXPECT_EQ(op.input().id(), 5);
}

TEST(MessageIo, RuntimeFits) { EXPECT_NO_THROW(kesto::util::check_protobuf_runtime()); }

}  // namespace
