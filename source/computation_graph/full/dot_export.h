// The graph below a root as a Graphviz DOT digraph: one edge per input of
// every node, from the consumer to the input, nodes named by display name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "computation_graph/full/node_op.h"

namespace kesto::computation_graph {

// (consumer, input) display names; each node's edges once, together, the
// first time a depth-first walk reaches it.
std::vector<std::pair<std::string, std::string>> collect_dot_edges(const std::shared_ptr<NodeOp>& root);
std::string graph_to_dot(const std::shared_ptr<NodeOp>& root);
// Logs and throws std::runtime_error when the file cannot be written.
void write_dot_file(const std::filesystem::path& path, const std::shared_ptr<NodeOp>& root);

}  // namespace kesto::computation_graph
