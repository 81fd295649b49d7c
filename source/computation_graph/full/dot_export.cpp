/*
 * Walks the graph below a root, visiting each node once, and turns each consumer-to-input edge
 * into a DOT line. It then writes that text to a file, and logs and throws if the write fails.
 */
#include "computation_graph/full/dot_export.h"

#include <deque>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "logsink/logger.h"

namespace kesto::computation_graph {

std::vector<std::pair<std::string, std::string>> collect_dot_edges(const std::shared_ptr<NodeOp>& root) {
  std::vector<std::pair<std::string, std::string>> edges;
  std::unordered_set<const NodeOp*> visited;
  std::deque<std::shared_ptr<NodeOp>> work{root};
  while (!work.empty()) {
    std::shared_ptr<NodeOp> node = std::move(work.front());
    work.pop_front();
    // A node reached again is skipped, so shared inputs add their edges only once.
    if (!visited.insert(node.get()).second) continue;
    auto children = node->get_all_children();
    const std::string name = node->node_display_name();
    for (const auto& child : children) edges.emplace_back(name, child->node_display_name());
    // Inserting the children at the front makes the walk depth first, with the first child taken
    // next.
    work.insert(work.begin(), children.begin(), children.end());
  }
  return edges;
}

std::string graph_to_dot(const std::shared_ptr<NodeOp>& root) {
  std::string text = "digraph G {\n";
  // Each name is quoted because display names contain a blank, as in "N5kesto5AbsOpE 3".
  for (const auto& [from, to] : collect_dot_edges(root)) text += "    \"" + from + "\" -> \"" + to + "\";\n";
  text += "}\n";
  return text;
}

void write_dot_file(const std::filesystem::path& path, const std::shared_ptr<NodeOp>& root) {
  const std::string text = graph_to_dot(root);
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (file) {
    file << text;
    file.close();
  }
  // The stream is checked again after close, so a failed write or close, and not only a failed
  // open, logs and throws.
  if (!file) {
    const std::string message = "cannot write graph to " + path.string();
    Logging::logger.log(4, "{}", message);
    throw std::runtime_error(message);
  }
  Logging::logger.log(4, "wrote graph to {}", path.string());
}

}  // namespace kesto::computation_graph
