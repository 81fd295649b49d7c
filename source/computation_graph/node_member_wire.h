// Node parameters whose wire form is one of the model_graph messages: hashes,
// Lab norms, inference settings, index lists, raw memory and its fetchers,
// and byte vectors. The conversions each way, and the parameter kinds that
// let node classes hold such values (node_param_kinds.h has the plain ones).
//
// Readers take bytes from another process: every size they act on is
// checked against the bytes that are there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "computation_graph/graph_node.h"
#include "computation_graph/node_members.h"
#include "computation_graph/node_param_kinds.h"
#include "ml_core/inference_args.h"
#include "ml_core/kesto_hash.h"
#include "ml_core/kesto_index.h"
#include "ml_core/lab_norms.h"
#include "ml_core/raw_memory.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace kesto {

// Writers.
void to_node_id(const NodePtr& node, model_graph::NodeId* out);
model_graph::LabNorms to_lab_norms_message(const ml_core::LAB_NORMS& norms);
model_graph::KestoHash to_hash_message(const ml_core::KestoHash& hash);
model_graph::InferenceArgsCollection to_inference_args_message(const ml_core::InferenceArgsCollection& args);
// An entry of unknown kind: std::runtime_error "Cannot serialize node member.".
model_graph::KestoIndexVec to_index_vec_message(const std::vector<ml_core::KestoIndex>& indices);
model_graph::RawMemoryMetadata to_raw_memory_metadata_message(const RawMemoryMetadata& metadata);
// Only memory on the CPU can be copied into a message. Without `with_data`
// the message holds the metadata alone.
model_graph::RawMemoryObject to_raw_memory_object_message(const RawMemoryObject& memory, bool with_data = true);
// A memory block's bytes left out of a parameter message, to be written
// straight from the block when the message is serialised: `field` is the
// parameter message's field that holds the block's RawMemoryObject message.
struct LeftOutBytes {
  int field = 0;
  const char* data = nullptr;
  std::size_t size = 0;
};
model_graph::RawMemoryFetcher to_raw_memory_fetcher_message(RawMemoryFetcher& fetcher);
std::string bytes_to_string(const std::vector<char>& bytes);

// Readers.
// The node the map holds under the id; empty when the reference is absent or
// not set, or when the map holds nothing under the id.
NodePtr resolve_node_id(const model_graph::NodeId& id, bool present, const NodeIdMap& ids);
ml_core::LAB_NORMS from_lab_norms_message(const model_graph::LabNorms& message);
ml_core::KestoHash from_hash_message(const model_graph::KestoHash& message);
ml_core::InferenceArgsCollection from_inference_args_message(const model_graph::InferenceArgsCollection& message);
// An entry of unknown type: std::runtime_error "Cannot serialize node member.".
std::vector<ml_core::KestoIndex> from_index_vec_message(const model_graph::KestoIndexVec& message,
                                                        const NodeIdMap& ids);
// A block that owns a copy of the bytes. Data shorter than the metadata's
// sizes and type call for, sizes without a byte count, and memory that is not
// on the CPU are refused (std::runtime_error) before anything is copied.
std::shared_ptr<RawMemoryObject> from_raw_memory_object_message(const model_graph::RawMemoryObject& message);
// As from_raw_memory_object_message, but the object takes the message's
// bytes over instead of copying them; the message is left without them.
std::shared_ptr<RawMemoryObject> take_raw_memory_object_message(model_graph::RawMemoryObject& message);
// As from_raw_memory_object_message for a message whose bytes were left
// where they lie: the object refers to `data` and must not outlive it.
std::shared_ptr<RawMemoryObject> borrow_raw_memory_object_message(const model_graph::RawMemoryObject& message,
                                                                  std::string_view data);
std::shared_ptr<RawMemoryFetcher> from_raw_memory_fetcher_message(const model_graph::RawMemoryFetcher& message);
std::vector<char> string_to_bytes(const std::string& bytes);

// Hash bytes of a byte vector: each byte sign-extended to 32 bits.
void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<char>& bytes);

namespace param_wire {
// The message of type T held in `field` of `message`.
template <class T>
const T& sub_message(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field) {
  const auto* typed = google::protobuf::DynamicCastToGenerated<T>(&message.GetReflection()->GetMessage(message, field));
  if (!typed) throw std::logic_error(field->full_name() + " is not a " + T::descriptor()->full_name());
  return *typed;
}
template <class T>
T* mutable_sub_message(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field) {
  auto* typed = google::protobuf::DynamicCastToGenerated<T>(message.GetReflection()->MutableMessage(&message, field));
  if (!typed) throw std::logic_error(field->full_name() + " is not a " + T::descriptor()->full_name());
  return typed;
}
template <class T>
bool is_message_field(const google::protobuf::FieldDescriptor* field) {
  return !field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
         field->message_type() == T::descriptor();
}
}  // namespace param_wire

// A value carried by one model_graph message: Wire is the message type, and
// Convert supplies to_message/from_message.
template <class T, class Wire, class Convert>
struct MessageKind : ValueKind {
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return param_wire::is_message_field<Wire>(field);
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const T& value) {
    *param_wire::mutable_sub_message<Wire>(message, field) = Convert::to_message(value);
  }
  static T read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                const NodeIdMap&) {
    return Convert::from_message(param_wire::sub_message<Wire>(message, field));
  }
};

namespace wire_convert {
struct Hash {
  static model_graph::KestoHash to_message(const ml_core::KestoHash& v) { return to_hash_message(v); }
  static ml_core::KestoHash from_message(const model_graph::KestoHash& m) { return from_hash_message(m); }
};
struct LabNorms {
  static model_graph::LabNorms to_message(const ml_core::LAB_NORMS& v) { return to_lab_norms_message(v); }
  static ml_core::LAB_NORMS from_message(const model_graph::LabNorms& m) { return from_lab_norms_message(m); }
};
struct InferenceArgs {
  static model_graph::InferenceArgsCollection to_message(const ml_core::InferenceArgsCollection& v) {
    return to_inference_args_message(v);
  }
  static ml_core::InferenceArgsCollection from_message(const model_graph::InferenceArgsCollection& m) {
    return from_inference_args_message(m);
  }
};
struct MemoryObject {
  static model_graph::RawMemoryObject to_message(const std::shared_ptr<RawMemoryObject>& v);
  static std::shared_ptr<RawMemoryObject> from_message(const model_graph::RawMemoryObject& m) {
    return from_raw_memory_object_message(m);
  }
};
struct MemoryFetcher {
  static model_graph::RawMemoryFetcher to_message(const std::shared_ptr<RawMemoryFetcher>& v);
  static std::shared_ptr<RawMemoryFetcher> from_message(const model_graph::RawMemoryFetcher& m) {
    return from_raw_memory_fetcher_message(m);
  }
};
}  // namespace wire_convert

template <>
struct ParamKind<ml_core::KestoHash> : MessageKind<ml_core::KestoHash, model_graph::KestoHash, wire_convert::Hash> {
  static void mix(ml_core::KestoHash& hash, const ml_core::KestoHash& value) { mix_member_into_hash(hash, value); }
  static bool equal(const ml_core::KestoHash& a, const ml_core::KestoHash& b) { return a == b; }
};

template <>
struct ParamKind<ml_core::LAB_NORMS>
    : MessageKind<ml_core::LAB_NORMS, model_graph::LabNorms, wire_convert::LabNorms> {
  static void mix(ml_core::KestoHash& hash, const ml_core::LAB_NORMS& value) { mix_member_into_hash(hash, value); }
  static bool equal(const ml_core::LAB_NORMS& a, const ml_core::LAB_NORMS& b) { return a == b; }
};

template <>
struct ParamKind<ml_core::InferenceArgsCollection>
    : MessageKind<ml_core::InferenceArgsCollection, model_graph::InferenceArgsCollection,
                  wire_convert::InferenceArgs> {
  static void mix(ml_core::KestoHash& hash, const ml_core::InferenceArgsCollection& value) {
    mix_member_into_hash(hash, value);
  }
  static bool equal(const ml_core::InferenceArgsCollection& a, const ml_core::InferenceArgsCollection& b) {
    return a == b;
  }
};

// Memory blocks and fetchers are compared by identity.
template <>
struct ParamKind<std::shared_ptr<RawMemoryObject>>
    : MessageKind<std::shared_ptr<RawMemoryObject>, model_graph::RawMemoryObject, wire_convert::MemoryObject> {
  static void mix(ml_core::KestoHash& hash, const std::shared_ptr<RawMemoryObject>& value) {
    mix_member_into_hash(hash, value);
  }
  static bool equal(const std::shared_ptr<RawMemoryObject>& a, const std::shared_ptr<RawMemoryObject>& b) {
    return a == b;
  }
};

template <>
struct ParamKind<std::shared_ptr<RawMemoryFetcher>>
    : MessageKind<std::shared_ptr<RawMemoryFetcher>, model_graph::RawMemoryFetcher, wire_convert::MemoryFetcher> {
  static void mix(ml_core::KestoHash& hash, const std::shared_ptr<RawMemoryFetcher>& value) {
    mix_member_into_hash(hash, value);
  }
  static bool equal(const std::shared_ptr<RawMemoryFetcher>& a, const std::shared_ptr<RawMemoryFetcher>& b) {
    return a == b;
  }
};

// The contents of a model file.
template <>
struct ParamKind<std::vector<char>> : ValueKind {
  static void mix(ml_core::KestoHash& hash, const std::vector<char>& value) { mix_member_into_hash(hash, value); }
  static bool equal(const std::vector<char>& a, const std::vector<char>& b) { return a == b; }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return !field->is_repeated() && field->type() == google::protobuf::FieldDescriptor::TYPE_BYTES;
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const std::vector<char>& value) {
    message.GetReflection()->SetString(&message, field, bytes_to_string(value));
  }
  static std::vector<char> read(const google::protobuf::Message& message,
                                const google::protobuf::FieldDescriptor* field, const NodeIdMap&) {
    std::string scratch;
    return string_to_bytes(message.GetReflection()->GetStringReference(message, field, &scratch));
  }
};

// Index lists: their node entries are graph edges, but not counted.
template <>
struct ParamKind<std::vector<ml_core::KestoIndex>> {
  using List = std::vector<ml_core::KestoIndex>;
  static void mix(ml_core::KestoHash& hash, const List& value) { mix_member_into_hash(hash, value); }
  static bool equal(const List& a, const List& b) { return a == b; }
  static void count(const List&, int&) {}
  template <class Ptr>
  static void children(const List& value, std::vector<Ptr>& out) {
    for (const auto& entry : value) {
      if (entry.is_node()) out.push_back(index_entry_node(entry));
    }
  }
  static bool missing(const List& value) {
    for (const auto& entry : value) {
      if (entry.is_node() && !index_entry_node(entry)) return true;
    }
    return false;
  }
  static bool accepts(const google::protobuf::FieldDescriptor* field) {
    return param_wire::is_message_field<model_graph::KestoIndexVec>(field);
  }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const List& value) {
    *param_wire::mutable_sub_message<model_graph::KestoIndexVec>(message, field) = to_index_vec_message(value);
  }
  static List read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                   const NodeIdMap& ids) {
    return from_index_vec_message(param_wire::sub_message<model_graph::KestoIndexVec>(message, field), ids);
  }
};

}  // namespace kesto
