#include "computation_graph/full/graph_evaluator.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "computation_graph/full/dot_export.h"
#include "logsink/logger.h"
#include "ml_core/full/borrowed_memory.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto::computation_graph {

namespace {
using Logging::logger;

GraphResult stopped(int status) { return {status, ml_core::KestoIValue(), ml_core::KestoHash()}; }

// Start of a node number's probe in a table of mask + 1 places.
std::size_t probe_start(int32_t number, std::size_t mask) {
  return static_cast<std::size_t>((static_cast<uint64_t>(static_cast<uint32_t>(number)) * 0x9E3779B97F4A7C15ULL) >> 32) &
         mask;
}
}  // namespace

GraphEvaluatorImpl::GraphEvaluatorImpl(std::shared_ptr<NodeOp> root_node, bool fetcher_mode)
    : root(std::move(root_node)), memory_fetcher_mode(fetcher_mode) {
  if (!root) throw std::invalid_argument("graph evaluator needs a root node");
  build_processing_queue();
  nodes_total = queue.size();
  logger.log(0, "1Nodes total: {}", nodes_total);
}

void GraphEvaluatorImpl::build_processing_queue() {
  // The queue is the order of a depth-first walk that moves a node reached
  // again to the front together with its inputs. Re-walking shared inputs
  // costs exponential time on graphs with many of them, so the same order is
  // built in one pass instead: reversed, that walk is a post-order visiting
  // each node's inputs from the last to the first, and a node's place is
  // where it first completes. A node reached again has completed already,
  // with all its inputs, so it adds nothing and is not walked again.
  struct Frame {
    uint32_t link;      // the node's own link
    uint32_t begin;     // its inputs: links[begin, end)
    uint32_t end;
    uint32_t next_end;  // inputs still to walk: links[begin, next_end)
  };
  std::vector<Frame> frames;
  auto reach = [&](uint32_t link) {
    NodeOp* node = links[link].node.get();
    Slot& slot = slots[links[link].slot];
    if (slot.walked) {
      if (slot.queued) {
        logger.log(0, "already added {}", NodeName{node});
      } else if (node->has_value()) {
        logger.log(0, "already evaluated {}, don't add to processing queue", NodeName{node});
      }
      return;
    }
    slot.walked = true;
    const bool held_before = node->has_value();
    node->evaluate_cached();
    slot.owns_value = !held_before;
    if (node->has_value()) {
      logger.log(0, "already evaluated {}, don't add to processing queue", NodeName{node});
      return;
    }
    logger.log(0, "add to processing queue {}", NodeName{node});
    slot.node = node;  // `slot` may move once inputs get slots
    const uint32_t consumer = links[link].slot;
    auto children = node->get_all_children();
    const auto begin = static_cast<uint32_t>(links.size());
    for (auto& child : children) {
      const uint32_t child_slot = slot_of(child->get_node_number());
      links.push_back({std::move(child), child_slot, consumer});
    }
    const auto end = static_cast<uint32_t>(links.size());
    frames.push_back({link, begin, end, end});
  };
  links.push_back({root, slot_of(root->get_node_number()), 0});
  reach(0);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next_end > frame.begin) {
      reach(--frame.next_end);  // may grow `frames`: `frame` is not used after
      continue;
    }
    const uint32_t slot = links[frame.link].slot;
    slots[slot].queued = true;
    queue.push_back(links[frame.link].node);
    queue_walks.push_back({slot, frame.begin, frame.end});
    frames.pop_back();
  }
  link_parents();
}

void GraphEvaluatorImpl::link_parents() {
  // Groups the consumers by input, keeping the walk's order within a group.
  for (const auto& link : links) ++slots[link.slot].parents_end;
  --slots[links.front().slot].parents_end;  // the root link has no consumer
  uint32_t next = 0;
  for (auto& slot : slots) {
    slot.parents_begin = next;
    next += slot.parents_end;
    slot.parents_end = slot.parents_begin;
  }
  parent_slots.resize(next);
  for (std::size_t i = 1; i < links.size(); ++i) {
    parent_slots[slots[links[i].slot].parents_end++] = links[i].consumer_slot;
  }
}

uint32_t GraphEvaluatorImpl::slot_of(int32_t number) {
  if ((slots.size() + 1) * 2 > slot_table.size()) grow_slot_table();
  const std::size_t mask = slot_table.size() - 1;
  for (std::size_t i = probe_start(number, mask);; i = (i + 1) & mask) {
    const uint32_t entry = slot_table[i];
    if (entry == 0) {
      slots.push_back({});
      slots.back().number = number;
      slot_table[i] = static_cast<uint32_t>(slots.size());
      return static_cast<uint32_t>(slots.size() - 1);
    }
    if (slots[entry - 1].number == number) return entry - 1;
  }
}

void GraphEvaluatorImpl::grow_slot_table() {
  slot_table.assign(std::max<std::size_t>(64, slot_table.size() * 2), 0);
  const std::size_t mask = slot_table.size() - 1;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    std::size_t i = probe_start(slots[s].number, mask);
    while (slot_table[i] != 0) i = (i + 1) & mask;
    slot_table[i] = static_cast<uint32_t>(s + 1);
  }
}

int GraphEvaluatorImpl::evaluate_next() {
  if (queue.empty()) return kQueueEmpty;
  NodeOp& node = *queue.front();
  if (memory_fetcher_mode && node.is_memory_fetcher() && !node.has_value()) return kMissingMemory;
  const int status = node.evaluate_node().status;
  // Only status 0 is success; 2 is a cancellation, every other status an error.
  if (status == 2) return kNodeCancelled;
  if (status != 0) return kNodeFailed;
  const QueuedWalk walk = queue_walks.front();
  slots[walk.slot].evaluated = true;
  ++nodes_processed;
  free_inputs(node, walk);
  queue.pop_front();
  queue_walks.pop_front();
  return queue.empty() ? kQueueEmpty : kMoreNodes;
}

void GraphEvaluatorImpl::free_inputs(const NodeOp& node, const QueuedWalk& walk) {
  to_free.clear();
  for (uint32_t i = walk.children_begin; i < walk.children_end; ++i) {
    NodeOp* child = links[i].node.get();
    logger.log(0, "check to delete child {}", NodeName{child});
    if (!slots[links[i].slot].owns_value) continue;
    if (all_parents_evaluated(links[i].slot)) {
      logger.log(0, "{} -> {} all parents evaluated", node.type_name(), child->type_name());
      to_free.push_back(child);
    } else {
      logger.log(0, "{} -> {} not all parents evaluated", node.type_name(), child->type_name());
    }
  }
  for (NodeOp* child : to_free) child->delete_value();
}

bool GraphEvaluatorImpl::all_parents_evaluated(uint32_t child_slot) {
  const Slot& child = slots[child_slot];
  logger.log(0, "found {} parent(s)", child.parents_end - child.parents_begin);
  for (uint32_t p = child.parents_begin; p < child.parents_end; ++p) {
    const Slot& consumer = slots[parent_slots[p]];
    // A consumer is recorded only when it is queued, and the links keep it
    // alive, so it is either evaluated or still to come.
    if (!consumer.evaluated) {
      logger.log(0, "parent {} not evaluated", consumer.node->type_name());
      return false;
    }
    logger.log(0, "parent {} evaluated", consumer.node->type_name());
  }
  return true;
}

GraphResult GraphEvaluatorImpl::evaluate_graph(const std::shared_ptr<ml_core::ProgressCallback>& callback) {
  // After a resume the total still covers the nodes evaluated before.
  nodes_total = nodes_processed + queue.size();
  logger.log(0, "2Nodes total: {}", nodes_total);
  // A call that stops early leaves values behind for the next call, and
  // values of source nodes (and of views of them) read the host's block in
  // place. The host may free or reuse the block once the call returns, and
  // the next call would read it: such values get bytes of their own first.
  // Only an unfinished call pays for the copy.
  try {
    while (!queue.empty()) {
      if (callback && callback->is_cancelled()) {
        own_unfinished_values();
        return stopped(2);
      }
      const int step = evaluate_next();
      if (step == kNodeCancelled || step == kNodeFailed || step == kMissingMemory) {
        own_unfinished_values();
        return stopped(step == kNodeCancelled ? 2 : 1);
      }
      if (callback) {
        logger.log(0, "Setting nodes total in evaluator: {}", nodes_total);
        callback->set_nodes_processed(static_cast<int>(nodes_processed), static_cast<int>(nodes_total));
        callback->on_progress();
      }
      logger.log(0, "Nodes not set in evaluator: {}", nodes_total);
    }
    // The root's value is handed out and stays with the node; every other
    // value this evaluator made is dropped by now.
    root->own_value();
  } catch (...) {
    own_unfinished_values();
    throw;
  }
  return {0, root->get_value(), root->hash()};
}

void GraphEvaluatorImpl::own_unfinished_values() noexcept {
  for (Slot& slot : slots) {
    if (!slot.queued || slot.node == nullptr || !slot.node->has_value()) continue;
    try {
      slot.node->own_value();
    } catch (...) {
      // Without bytes of its own the value must not survive the call.
      slot.node->delete_value();
      try {
        logger.log(4, "could not copy the value of {} out of host memory; dropped it", NodeName{slot.node});
      } catch (...) {
      }
    }
  }
}

std::shared_ptr<NodeOp> GraphEvaluatorImpl::find_missing_memory_fetcher() {
  for (const auto& node : queue) {
    if (node->is_memory_fetcher() && !node->has_value()) return node;
  }
  return nullptr;
}

RootValue GraphEvaluatorImpl::root_value() {
  root->own_value();
  return {root->get_value(), root->hash()};
}

void GraphEvaluatorImpl::print_nodes(const std::vector<std::shared_ptr<NodeOp>>& nodes) {
  for (const auto& node : nodes) std::cout << node->node_display_name() << "\n";
}

namespace {
std::shared_ptr<NodeOp> evaluable_root(const std::shared_ptr<ops::BaseOp>& handle) {
  if (!handle) throw std::invalid_argument("graph evaluator needs a root handle");
  auto node = std::dynamic_pointer_cast<NodeOp>(handle->get_node());
  if (!node) throw std::invalid_argument("graph evaluator needs a root handle that holds an evaluable node");
  return node;
}
}  // namespace

GraphEvaluator::GraphEvaluator(std::shared_ptr<ops::BaseOp> root, bool memory_fetcher_mode)
    : evaluator(std::make_unique<GraphEvaluatorImpl>(evaluable_root(root), memory_fetcher_mode)) {}

GraphEvaluator::~GraphEvaluator() = default;

EvaluationResult<std::shared_ptr<RawMemoryObject>> GraphEvaluator::evaluateToRawMemory(
    std::shared_ptr<ml_core::ProgressCallback> callback) {
  GraphResult result = evaluator->evaluate_graph(callback);
  if (result.status != 0) return {result.status, nullptr};
  if (!result.value.holds_tensor()) return {1, nullptr};
  ml_core::KestoTensor tensor = result.value.get_tensor();
  if (tensor.get_device() == ml_core::MPS) tensor = ml_core::toCpu(tensor);
  RawMemoryMetadata metadata(tensor.get_order(), tensor.get_type(), tensor.get_color_format(),
                             tensor.get_value_range(), tensor.get_sizes(), result.hash, tensor.get_device());
  // The host reads the bytes in the order's layout: a tensor with other
  // strides (a permuted view) is laid out first; the object copies once.
  const at::Tensor laid_out = tensor.tensor.is_contiguous() ? tensor.tensor : tensor.tensor.contiguous();
  return {0, std::make_shared<RawMemoryObject>(laid_out.data_ptr(), std::move(metadata), true)};
}

EvaluationResult<cv::Mat> GraphEvaluator::evaluateToCVMat() {
  GraphResult result = evaluator->evaluate_graph(nullptr);
  if (result.status != 0) return {result.status, cv::Mat()};
  // The matrix owns a copy of the pixels.
  return {0, ml_core::tensorToCvMat(result.value.get_tensor())};
}

EvaluationResult<std::string> GraphEvaluator::evaluateToString() {
  GraphResult result = evaluator->evaluate_graph(nullptr);
  if (result.status != 0) return {result.status, std::string()};
  if (!result.value.holds_string()) return {1, std::string()};
  return {0, result.value.get_string()};
}

EvaluationResult<std::vector<int64_t>> GraphEvaluator::evaluateToIntList() {
  GraphResult result = evaluator->evaluate_graph(nullptr);
  if (result.status != 0) return {result.status, {}};
  if (!result.value.holds_int_list()) return {1, {}};
  return {0, result.value.get_int_list()};
}

std::string GraphEvaluator::to_dot_string() { return graph_to_dot(evaluator->get_root()); }

void GraphEvaluator::to_dot_file(const std::filesystem::path& path) { write_dot_file(path, evaluator->get_root()); }

}  // namespace kesto::computation_graph
