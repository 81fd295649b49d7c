// Rebuilds one node of a received graph from its record: the node type by
// name, the constructor by index, its arguments from the parameter message.
#pragma once

#include "computation_graph/graph_node.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace kesto {

// The new node, carrying the record's id as its received id. Its inputs are
// looked up in `ids`, which the call leaves as it was. An unknown type name,
// a constructor index the type does not have, parameters that do not parse
// and a builder that yields no node are logged and thrown
// (std::runtime_error); failures of the node's own constructor pass through.
NodePtr node_from_proto(const model_graph::Node& record, const NodeIdMap& ids);

}  // namespace kesto
