// What each kind of node parameter contributes to the operations every node
// class shares. A node class only lists its parameters; the pattern
// (node_pattern.h) asks ParamKind<T> of each parameter's type:
//   mix      bytes for the content hash (set parameters only)
//   equal    equality with the other node's value
//   count    count_nodes of the nodes it holds
//   children the nodes it contributes to the graph's edges
//   missing  whether it holds an empty node where a node is required
//   accepts  whether a message field can carry it
//   write    the value into its field of the parameter message
//   read     the value back from the message (the node factory's rebuild)
// A parameter type without a ParamKind does not compile. Kinds that only
// libengine_full knows (image matrices) live in full/.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "computation_graph/graph_node.h"
#include "computation_graph/node_members.h"

namespace kesto {

namespace param_wire {
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Integer-like fields (int32, int64, unsigned, bool, enumeration): the value
// is converted to the field's type, so narrower fields keep its low bits.
bool is_integer_field(const FieldDescriptor* field);
void write_integer(Message& message, const FieldDescriptor* field, int64_t value);
int64_t read_integer(const Message& message, const FieldDescriptor* field);

bool is_node_id_field(const FieldDescriptor* field, bool repeated);
void write_node_id(Message& message, const FieldDescriptor* field, const NodePtr& node);
void add_node_id(Message& message, const FieldDescriptor* field, const NodePtr& node);
NodePtr read_node_id(const Message& message, const FieldDescriptor* field, const NodeIdMap& ids);
NodeList read_node_id_list(const Message& message, const FieldDescriptor* field, const NodeIdMap& ids);
}  // namespace param_wire

// Defaults for kinds that hold no nodes.
struct ValueKind {
  template <class T>
  static void count(const T&, int&) {}
  template <class T, class Ptr>
  static void children(const T&, std::vector<Ptr>&) {}
  template <class T>
  static bool missing(const T&) {
    return false;
  }
};

template <class T, class = void>
struct ParamKind;

// int32, unsigned codes, 8-bit values, bools and enumerations.
template <class T>
struct ParamKind<T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>> : ValueKind {
  static void mix(ml_core::KestoHash& hash, T value) { mix_member_into_hash(hash, value); }
  static bool equal(T a, T b) { return a == b; }
  static bool accepts(const google::protobuf::FieldDescriptor* field) { return param_wire::is_integer_field(field); }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field, T value) {
    // Enumerations and unsigned codes widen without sign, numbers with it.
    int64_t wide;
    if constexpr (std::is_enum_v<T>) {
      wide = static_cast<int64_t>(static_cast<uint32_t>(value));
    } else {
      wide = static_cast<int64_t>(value);
    }
    param_wire::write_integer(message, field, wide);
  }
  static T read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                const NodeIdMap&) {
    const int64_t wide = param_wire::read_integer(message, field);
    if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(static_cast<std::underlying_type_t<T>>(wide));
    } else if constexpr (std::is_same_v<T, bool>) {
      return wide != 0;
    } else {
      return static_cast<T>(wide);
    }
  }
};

template <>
struct ParamKind<float> : ValueKind {
  static void mix(ml_core::KestoHash& hash, float value) { mix_member_into_hash(hash, value); }
  static bool equal(float a, float b) { return a == b; }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return !field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_FLOAT;
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field, float value) {
    message.GetReflection()->SetFloat(&message, field, value);
  }
  static float read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const NodeIdMap&) {
    return message.GetReflection()->GetFloat(message, field);
  }
};

template <>
struct ParamKind<double> : ValueKind {
  static void mix(ml_core::KestoHash& hash, double value) { mix_member_into_hash(hash, value); }
  static bool equal(double a, double b) { return a == b; }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return !field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE;
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field, double value) {
    message.GetReflection()->SetDouble(&message, field, value);
  }
  static double read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                     const NodeIdMap&) {
    return message.GetReflection()->GetDouble(message, field);
  }
};

template <>
struct ParamKind<std::string> : ValueKind {
  static void mix(ml_core::KestoHash& hash, const std::string& value) { mix_member_into_hash(hash, value); }
  static bool equal(const std::string& a, const std::string& b) { return a == b; }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return !field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING;
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const std::string& value) {
    message.GetReflection()->SetString(&message, field, value);
  }
  static std::string read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                          const NodeIdMap&) {
    return message.GetReflection()->GetString(message, field);
  }
};

template <>
struct ParamKind<std::vector<int64_t>> : ValueKind {
  static void mix(ml_core::KestoHash& hash, const std::vector<int64_t>& value) { mix_member_into_hash(hash, value); }
  static bool equal(const std::vector<int64_t>& a, const std::vector<int64_t>& b) { return a == b; }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64;
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const std::vector<int64_t>& value) {
    const auto* reflection = message.GetReflection();
    for (int64_t element : value) reflection->AddInt64(&message, field, element);
  }
  static std::vector<int64_t> read(const google::protobuf::Message& message,
                                   const google::protobuf::FieldDescriptor* field, const NodeIdMap&) {
    const auto* reflection = message.GetReflection();
    const int size = reflection->FieldSize(message, field);
    std::vector<int64_t> values;
    values.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) values.push_back(reflection->GetRepeatedInt64(message, field, i));
    return values;
  }
};

// One input node. An empty pointer is only ever held by a parameter that
// its constructor did not set.
template <>
struct ParamKind<NodePtr> {
  static void mix(ml_core::KestoHash& hash, const NodePtr& node) { mix_member_into_hash(hash, node); }
  static bool equal(const NodePtr& a, const NodePtr& b) { return nodes_equal(a, b); }
  static void count(const NodePtr& node, int& count) {
    if (node) count_child_nodes(node, count);
  }
  template <class Ptr>
  static void children(const NodePtr& node, std::vector<Ptr>& out) {
    if (node) out.push_back(node);
  }
  static bool missing(const NodePtr& node) { return !node; }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return param_wire::is_node_id_field(field, false);
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const NodePtr& node) {
    param_wire::write_node_id(message, field, node);
  }
  static NodePtr read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                      const NodeIdMap& ids) {
    return param_wire::read_node_id(message, field, ids);
  }
};

// A list of input nodes; every entry must hold a node.
template <>
struct ParamKind<NodeList> {
  static void mix(ml_core::KestoHash& hash, const NodeList& nodes) { mix_member_into_hash(hash, nodes); }
  static bool equal(const NodeList& a, const NodeList& b) { return node_lists_equal(a, b); }
  static void count(const NodeList& nodes, int& count) { count_child_list_nodes(nodes, count); }
  template <class Ptr>
  static void children(const NodeList& nodes, std::vector<Ptr>& out) {
    out.insert(out.end(), nodes.begin(), nodes.end());
  }
  static bool missing(const NodeList& nodes) {
    for (const auto& node : nodes) {
      if (!node) return true;
    }
    return false;
  }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return param_wire::is_node_id_field(field, true);
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const NodeList& nodes) {
    for (const auto& node : nodes) param_wire::add_node_id(message, field, node);
  }
  static NodeList read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                       const NodeIdMap& ids) {
    return param_wire::read_node_id_list(message, field, ids);
  }
};

}  // namespace kesto
