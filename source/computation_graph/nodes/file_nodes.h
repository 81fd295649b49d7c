// Nodes that write their input to a file (a saved tensor, an image, a cube
// lookup table) and the node that reads a saved tensor back.
#pragma once

#include <string>

#include "computation_graph/node_member_wire.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

// Reads the file already when built, to describe itself, and takes the hash
// the tensor was saved under as its own: a graph that loads a value saved
// under the hash of the node that computed it hashes like that graph.
class FromSavedFileOp final : public Node<FromSavedFileOp, model_graph_nodes::FromSavedFileOp> {
 public:
  Param<std::string> file_name;
  Param<ml_core::KestoHash> saved_hash;  // message field `hash`

  static constexpr auto params() { return param_list(&Self::file_name, &Self::saved_hash); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::file_name, &Self::saved_hash)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Writes the input as a saved tensor file under the key of `hash` and passes
// the tensor on.
class SaveToFileOp final : public Node<SaveToFileOp, model_graph_nodes::SaveToFileOp> {
 public:
  Param<NodePtr> input;
  Param<std::string> filename;
  Param<ml_core::KestoHash> saved_hash;  // message field `hash`

  static constexpr auto params() { return param_list(&Self::input, &Self::filename, &Self::saved_hash); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::filename, &Self::saved_hash)); }
  KESTO_NODE_RUN;
};

// Writes the input (size^3 RGB entries, red fastest) as a cube lookup table;
// its value is none.
class SaveLUTCubeOp final : public Node<SaveLUTCubeOp, model_graph_nodes::SaveLUTCubeOp> {
 public:
  Param<NodePtr> input;
  Param<std::string> path;
  Param<int32_t> size;

  static constexpr auto params() { return param_list(&Self::input, &Self::path, &Self::size); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::path, &Self::size)); }
  KESTO_NODE_RUN;
};

// Writes the input as an image file (the extension picks the format); its
// value is the input as FLOAT_32.
class SaveImageOp final : public Node<SaveImageOp, model_graph_nodes::SaveImageOp> {
 public:
  Param<NodePtr> input;
  Param<std::string> filename;

  static constexpr auto params() { return param_list(&Self::input, &Self::filename); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::filename)); }
  KESTO_NODE_RUN;
};

}  // namespace kesto
