/*
 * Turns handles into node inputs. Each refusal is logged at level 4 and then thrown as
 * std::invalid_argument. In libengine_full builds the node must also cast to NodeOp; otherwise the
 * stored node is returned as it is.
 */
#include "computation_graph/ops/graph_inputs.h"

#include <stdexcept>
#include <string>

#include "logsink/logger.h"

namespace kesto::ops {

namespace {
// Logs before throwing, so a refusal appears in the log even when a caller catches the exception.
[[noreturn]] void refuse(const std::string& text) {
  Logging::logger.log(4, "{}", text);
  throw std::invalid_argument(text);
}
}  // namespace

NodePtr input_node(const std::shared_ptr<BaseOp>& handle) {
  if (!handle) refuse("graph input is a null handle");
  const auto& node = handle->get_node();
  if (!node) refuse("graph input handle holds no node");
#ifdef KESTO_FULL_BUILD
  auto evaluable = std::dynamic_pointer_cast<NodeOp>(node);
  if (!evaluable) refuse("graph input handle holds a node that cannot be evaluated");
  return evaluable;
#else
  return node;
#endif
}

// Converts the handles in order and stops at the first refused one; the exception propagates, so
// no partial list is returned.
NodeList input_nodes(const std::vector<std::shared_ptr<BaseOp>>& handles) {
  NodeList nodes;
  nodes.reserve(handles.size());
  for (const auto& handle : handles) nodes.push_back(input_node(handle));
  return nodes;
}

}  // namespace kesto::ops
