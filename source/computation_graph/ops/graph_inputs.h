// How graph-building classes turn the handles they are given into node
// inputs. A missing handle, a handle without a node and (in libengine_full) a
// node that cannot be evaluated are refused when the node is built.
#pragma once

#include <memory>
#include <vector>

#include "computation_graph/graph_node.h"
#include "computation_graph/ops/base_op.h"

namespace kesto::ops {

NodePtr input_node(const std::shared_ptr<BaseOp>& handle);
NodeList input_nodes(const std::vector<std::shared_ptr<BaseOp>>& handles);

}  // namespace kesto::ops
