/*
 * Out-of-line helpers for node_pattern.h and node_param_kinds.h: error paths that log at level 4
 * and then throw, the descriptor check used by rebuild, and the reflection code that moves
 * integers and node ids between parameter messages and node values. Integer parameters pass
 * through int64_t: write_integer narrows to the field's C++ type and read_integer widens back.
 * Node inputs travel as model_graph.NodeId sub-messages whose id is the node's number, and reading
 * maps that number back through a NodeIdMap.
 */
#include "computation_graph/node_pattern.h"

#include <stdexcept>

#include "logsink/logger.h"
#include "proto/message_io.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace kesto {

namespace {
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Logging::logger;

// Throws std::logic_error if the field's sub-message is not a generated model_graph.NodeId, so a
// declaration that pairs a node parameter with another message type fails when it is written.
model_graph::NodeId* mutable_node_id(Message* holder) {
  auto* id = google::protobuf::DynamicCastToGenerated<model_graph::NodeId>(holder);
  if (!id) throw std::logic_error("node input field is not a model_graph.NodeId");
  return id;
}

const model_graph::NodeId& node_id(const Message& holder) {
  const auto* id = google::protobuf::DynamicCastToGenerated<model_graph::NodeId>(&holder);
  if (!id) throw std::logic_error("node input field is not a model_graph.NodeId");
  return *id;
}

// An id absent from ids gives an empty pointer, not an error: with ids holding 3 and 7, id 5
// resolves to nullptr, and rebuild's missing-input check in finish then refuses the node.
NodePtr lookup(const model_graph::NodeId& id, const NodeIdMap& ids) {
  auto found = ids.find(id.id());
  return found == ids.end() ? nullptr : found->second;
}
}  // namespace

namespace node_pattern {

// The text names the operation and the field, for example "AddOp: input 'input' holds no node".
void refuse_missing_input(const std::string& op_name, const FieldDescriptor* field) {
  const std::string text = op_name + ": input '" + field->name() + "' holds no node";
  logger.log(4, "{}", text);
  throw std::invalid_argument(text);
}

void require_utf8(const std::string& op_name, const char* param, const std::string& text) {
  if (util::is_utf8(text)) return;
  const std::string message = op_name + ": parameter '" + param + "' is not valid UTF-8";
  logger.log(4, "{}", message);
  throw std::invalid_argument(message);
}

void declaration_mismatch(const std::string& op_name, std::size_t index) {
  const std::string text =
      op_name + ": parameter " + std::to_string(index) + " has no field in the parameter message";
  logger.log(4, "{}", text);
  throw std::logic_error(text);
}

// Compares descriptor pointers, so only that exact message type passes; another type with
// identical fields is refused with std::invalid_argument.
const Message& checked_message(const Message& message, const google::protobuf::Descriptor* expected) {
  if (message.GetDescriptor() != expected) {
    throw std::invalid_argument("parameters of " + message.GetDescriptor()->full_name() + " given to rebuild " +
                                expected->full_name());
  }
  return message;
}

}  // namespace node_pattern

namespace param_wire {

bool is_integer_field(const FieldDescriptor* field) {
  if (field->is_repeated()) return false;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_ENUM:
      return true;
    default:
      return false;
  }
}

// The cast narrows to the field's type: 4294967297 written to an int32 field stores 1, -1 written
// to a uint32 field stores 4294967295, and any nonzero value written to a bool field stores true.
void write_integer(Message& message, const FieldDescriptor* field, int64_t value) {
  const auto* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(&message, field, static_cast<int32_t>(value));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      reflection->SetInt64(&message, field, value);
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      reflection->SetUInt32(&message, field, static_cast<uint32_t>(value));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      reflection->SetUInt64(&message, field, static_cast<uint64_t>(value));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      reflection->SetBool(&message, field, value != 0);
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      reflection->SetEnumValue(&message, field, static_cast<int>(value));
      return;
    default:
      throw std::logic_error(field->full_name() + " is no integer field");
  }
}

int64_t read_integer(const Message& message, const FieldDescriptor* field) {
  const auto* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return reflection->GetInt32(message, field);
    case FieldDescriptor::CPPTYPE_INT64:
      return reflection->GetInt64(message, field);
    case FieldDescriptor::CPPTYPE_UINT32:
      // A uint32 value fits in int64_t, so it widens without changing sign.
      return reflection->GetUInt32(message, field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return static_cast<int64_t>(reflection->GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection->GetBool(message, field) ? 1 : 0;
    case FieldDescriptor::CPPTYPE_ENUM:
      return reflection->GetEnumValue(message, field);
    default:
      throw std::logic_error(field->full_name() + " is no integer field");
  }
}

// The repeated flag tells a single input (false) from an input list (true), and the message type
// must be exactly NodeId.
bool is_node_id_field(const FieldDescriptor* field, bool repeated) {
  return field->is_repeated() == repeated && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
         field->message_type() == model_graph::NodeId::descriptor();
}

void write_node_id(Message& message, const FieldDescriptor* field, const NodePtr& node) {
  // The sub-message is always created, so an absent input is on the wire too.
  auto* id = mutable_node_id(message.GetReflection()->MutableMessage(&message, field));
  // An empty node leaves the created sub-message with its default id and no is_set.
  if (node) {
    id->set_id(node->get_node_number());
    id->set_is_set(true);
  }
}

void add_node_id(Message& message, const FieldDescriptor* field, const NodePtr& node) {
  // List entries carry only the id.
  auto* id = mutable_node_id(message.GetReflection()->AddMessage(&message, field));
  // An empty node still adds an entry, with the default id, so list positions are kept.
  if (node) id->set_id(node->get_node_number());
}

NodePtr read_node_id(const Message& message, const FieldDescriptor* field, const NodeIdMap& ids) {
  const auto* reflection = message.GetReflection();
  // Passes whether the field is present along with the sub-message, so resolve_node_id can
  // distinguish a field that was never written.
  return resolve_node_id(node_id(reflection->GetMessage(message, field)), reflection->HasField(message, field), ids);
}

NodeList read_node_id_list(const Message& message, const FieldDescriptor* field, const NodeIdMap& ids) {
  const auto* reflection = message.GetReflection();
  const int size = reflection->FieldSize(message, field);
  NodeList nodes;
  nodes.reserve(static_cast<std::size_t>(size));
  // Each entry is looked up on its own, so the list keeps its size and unknown ids become empty
  // entries.
  for (int i = 0; i < size; ++i) nodes.push_back(lookup(node_id(reflection->GetRepeatedMessage(message, field, i)), ids));
  return nodes;
}

}  // namespace param_wire

}  // namespace kesto
