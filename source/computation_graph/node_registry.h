// Every node class registers itself with one line beside its definition:
//   KESTO_REGISTER_NODE(AddOp);
// The registry lets the node factory find a class by its type name (the name
// of its parameter message) and rebuild a node from its parameter message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "computation_graph/graph_node.h"

namespace kesto {

struct LeftOutBytes;

struct NodeType {
  // The parameter message type; its name is the node's type name.
  const google::protobuf::Descriptor* (*descriptor)();
  const google::protobuf::Message& (*prototype)();
  // Constructor `index` of the class with its arguments read from `params`
  // (a message of the class's own type); empty for an unknown index. Memory
  // blocks are taken out of `params`, not copied.
  NodePtr (*rebuild)(google::protobuf::Message& params, const NodeIdMap& ids, int index);
  // As rebuild, for parameters whose memory blocks were left out of `params`
  // and lie in `blocks` instead; the blocks refer to those bytes.
  NodePtr (*rebuild_over)(google::protobuf::Message& params, const NodeIdMap& ids, int index,
                          const BlocksInPlace& blocks);
  int constructor_count;
  // The message fields constructor `index` takes, in argument order.
  std::vector<std::string> (*constructor_fields)(int index);
  // Whether the class's parameter list matches its message; says why not.
  bool (*matches_message)(std::string* problem);
  // The parameter message serialize_params writes for `node`, unserialised;
  // empty when `node` is not of this class. With `left_out`, memory blocks
  // are left without their bytes, which are listed there.
  std::unique_ptr<google::protobuf::Message> (*params_message)(BaseNodeOp& node, std::vector<LeftOutBytes>* left_out);

  std::string name() const { return descriptor()->name(); }
};

class NodeRegistry {
 public:
  static bool add(const NodeType& type);
  // Exact, case-sensitive match; null when no class has that name.
  static const NodeType* find(const std::string& name);
  static std::vector<NodeType> all();
};

template <class D>
NodeType node_type_of() {
  using Msg = typename D::Message;
  return NodeType{&Msg::descriptor,
                  []() -> const google::protobuf::Message& { return Msg::default_instance(); },
                  &D::rebuild,
                  &D::rebuild_over,
                  static_cast<int>(D::constructor_count()),
                  &D::constructor_fields,
                  &D::matches_message,
                  &D::params_message_of};
}

}  // namespace kesto

#define KESTO_REGISTER_NODE(Type)                                                                  \
  namespace {                                                                                      \
  [[maybe_unused]] const bool kesto_node_registered_##Type =                                       \
      ::kesto::NodeRegistry::add(::kesto::node_type_of<::kesto::Type>());                          \
  }                                                                                                \
  static_assert(true, "")
