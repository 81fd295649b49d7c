#include "computation_graph/graph_walks.h"

#include <utility>
#include <vector>

#include "logsink/logger.h"

namespace kesto {

namespace {
// Set while a walk below hashes its nodes: those already have hashed inputs.
thread_local bool hashing_inputs_first = false;
// The list an outer release loop works through, while one runs.
thread_local NodeList* pending_releases = nullptr;
}  // namespace

void hash_inputs_first(BaseNodeOp& node) {
  if (hashing_inputs_first) return;
  struct Frame {
    BaseNodeOp* node;
    std::vector<std::shared_ptr<BaseNodeOp>> children;
    std::size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({&node, node.get_children(), 0});
  hashing_inputs_first = true;
  try {
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.children.size()) {
        BaseNodeOp* child = top.children[top.next++].get();
        if (child && !child->has_hash()) stack.push_back({child, child->get_children(), 0});
        continue;
      }
      BaseNodeOp* done = top.node;
      stack.pop_back();
      if (done != &node) done->hash();
    }
  } catch (...) {
    hashing_inputs_first = false;
    throw;
  }
  hashing_inputs_first = false;
}

void release_inputs(NodeList inputs) {
  if (pending_releases) {
    for (auto& input : inputs) pending_releases->push_back(std::move(input));
    return;
  }
  NodeList pending = std::move(inputs);
  pending_releases = &pending;
  while (!pending.empty()) {
    NodePtr last = std::move(pending.back());
    pending.pop_back();
    // A node that dies here hands its own inputs to `pending`.
    last.reset();
  }
  pending_releases = nullptr;
}

}  // namespace kesto
