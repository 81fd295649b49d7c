// The node type that graphs are made of in this build. libengine_full builds
// graphs of evaluable nodes (NodeOp); libengine_slim has no evaluation layer,
// so its nodes and inputs are BaseNodeOps. Node declarations, hashing and
// serialisation are written once against these names.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "computation_graph/base_node_op.h"
#ifdef KESTO_FULL_BUILD
#include "computation_graph/full/node_op.h"
#endif

namespace kesto {

#ifdef KESTO_FULL_BUILD
using GraphNode = NodeOp;
#else
using GraphNode = BaseNodeOp;
#endif
using NodePtr = std::shared_ptr<GraphNode>;
using NodeList = std::vector<NodePtr>;
// Nodes rebuilt so far while a graph is read, by the id they had when written.
using NodeIdMap = std::map<int, NodePtr>;
// Memory blocks left where they lie in a received graph's bytes, by the
// number of the parameter field that holds each block's record.
using BlocksInPlace = std::map<int, std::string_view>;

}  // namespace kesto
