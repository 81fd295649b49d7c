// A graph crosses to the worker process as the bytes of one model_graph.Graph:
// one record per node (type name, parameter bytes, constructor index, the ids
// of its inputs) and the root's id.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "computation_graph/base_node_op.h"
#include "computation_graph/ops/base_op.h"

namespace kesto::computation_graph {

// Records in breadth-first order from the root, one per node however many
// paths lead to it, so the bytes grow with the number of nodes and a reader
// that builds a record once its inputs are built builds each node once.
// Throws (std::runtime_error) for an input that holds no node and for two
// nodes with one number.
std::string serialize_graph(const ops::BaseOp& root);
std::string serialize_graph(const std::shared_ptr<BaseNodeOp>& root);
// The same bytes, written at the address `place` gives for their count.
void serialize_graph_to(const ops::BaseOp& root, const std::function<char*(std::size_t)>& place);
void serialize_graph_to(const std::shared_ptr<BaseNodeOp>& root, const std::function<char*(std::size_t)>& place);

// The same bytes in two steps: the count first, so that room can be found
// for them (in the buffer shared with the worker), then the bytes, each
// memory block copied once, straight from the block. The constructor refuses
// what serialize_graph refuses; the graph and its blocks must stay as they
// are until the bytes are written.
class GraphWriter {
 public:
  explicit GraphWriter(const std::shared_ptr<BaseNodeOp>& root);
  explicit GraphWriter(const ops::BaseOp& root);
  ~GraphWriter();
  GraphWriter(const GraphWriter&) = delete;
  GraphWriter& operator=(const GraphWriter&) = delete;

  std::size_t size() const;
  // Writes size() bytes at `bytes`.
  void write(char* bytes) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Rebuilds the graph with the node factory, each node once and after its
// inputs, and returns a handle holding the root. Malformed bytes are logged
// and thrown as std::runtime_error before a node is built where the structure
// is at fault: bytes that do not parse, no record for the root, an input id
// without a record, a cycle, two different records under one id. A graph of
// any depth is read without recursion, as in-process evaluation takes it.
// Failures of the factory or of a node's constructor pass through; nodes
// built so far are released.
//
// With BlockReading::in_place, the memory blocks of a graph without memory
// fetchers are not copied: its nodes' memory objects refer to `bytes`, which
// must stay as they are until the graph's evaluation ends, and values that
// outlive it must get bytes of their own. A graph with a fetcher is
// evaluated over several turns, between which its bytes are overwritten, so
// its blocks are copied all the same.
enum class BlockReading { copied, in_place };
std::shared_ptr<ops::BaseOp> deserialize_graph(const std::string& bytes);
std::shared_ptr<ops::BaseOp> deserialize_graph(const char* bytes, std::size_t size,
                                               BlockReading blocks = BlockReading::copied);

}  // namespace kesto::computation_graph
