#include "computation_graph/full/graph_evaluator.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "computation_graph/full/dot_export.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto::computation_graph {

namespace {
using Logging::logger;

GraphResult stopped(int status) { return {status, ml_core::KestoIValue(), ml_core::KestoHash()}; }
}  // namespace

GraphEvaluatorImpl::GraphEvaluatorImpl(std::shared_ptr<NodeOp> root_node, bool fetcher_mode)
    : root(std::move(root_node)), memory_fetcher_mode(fetcher_mode) {
  if (!root) throw std::invalid_argument("graph evaluator needs a root node");
  build_processing_queue();
  nodes_total = queue.size();
  logger.log(0, "1Nodes total: {}", nodes_total);
}

void GraphEvaluatorImpl::build_processing_queue() {
  // Depth first: a node reached again moves to the front together with its
  // inputs, so every node ends up ahead of all its consumers.
  std::deque<std::shared_ptr<NodeOp>> work{root};
  while (!work.empty()) {
    std::shared_ptr<NodeOp> node = std::move(work.front());
    work.pop_front();
    if (queued_numbers.count(node->get_node_number()) != 0) {
      auto place = std::find(queue.begin(), queue.end(), node);
      if (place != queue.end()) {
        logger.log(0, "already added {}", NodeName{node.get()});
        queue.erase(place);
      }
    }
    node->evaluate_cached();
    if (node->has_value()) {
      logger.log(0, "already evaluated {}, don't add to processing queue", NodeName{node.get()});
      continue;
    }
    logger.log(0, "add to processing queue {}", NodeName{node.get()});
    queue.push_front(node);
    queued_numbers.insert(node->get_node_number());
    auto children = node->get_all_children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      parents[(*it)->get_node_number()].emplace_back(node);
      work.push_front(std::move(*it));
    }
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
  evaluated_numbers.insert(node.get_node_number());
  ++nodes_processed;
  free_inputs(node);
  queue.pop_front();
  return queue.empty() ? kQueueEmpty : kMoreNodes;
}

void GraphEvaluatorImpl::free_inputs(NodeOp& node) {
  auto children = node.get_all_children();
  std::vector<NodeOp*> done;
  for (const auto& child : children) {
    logger.log(0, "check to delete child {}", NodeName{child.get()});
    if (all_parents_evaluated(*child)) {
      logger.log(0, "{} -> {} all parents evaluated", node.type_name(), child->type_name());
      done.push_back(child.get());
    } else {
      logger.log(0, "{} -> {} not all parents evaluated", node.type_name(), child->type_name());
    }
  }
  for (NodeOp* child : done) child->delete_value();
}

bool GraphEvaluatorImpl::all_parents_evaluated(NodeOp& child) {
  const auto& consumers = parents[child.get_node_number()];
  logger.log(0, "found {} parent(s)", consumers.size());
  for (const auto& weak : consumers) {
    auto consumer = weak.lock();
    if (!consumer) {
      logger.log(0, "parent already destroyed");
      continue;
    }
    const int number = consumer->get_node_number();
    if (evaluated_numbers.count(number) != 0) {
      logger.log(0, "parent {} evaluated", consumer->type_name());
    } else if (queued_numbers.count(number) != 0) {
      logger.log(0, "parent {} not evaluated", consumer->type_name());
      return false;
    } else {
      logger.log(0, "parent {} evaluated", consumer->type_name());
    }
  }
  return true;
}

GraphResult GraphEvaluatorImpl::evaluate_graph(const std::shared_ptr<ml_core::ProgressCallback>& callback) {
  // After a resume the total still covers the nodes evaluated before.
  nodes_total = nodes_processed + queue.size();
  logger.log(0, "2Nodes total: {}", nodes_total);
  while (!queue.empty()) {
    if (callback && callback->is_cancelled()) return stopped(2);
    const int step = evaluate_next();
    if (step == kNodeCancelled) return stopped(2);
    if (step == kNodeFailed || step == kMissingMemory) return stopped(1);
    if (callback) {
      logger.log(0, "Setting nodes total in evaluator: {}", nodes_total);
      callback->set_nodes_processed(static_cast<int>(nodes_processed), static_cast<int>(nodes_total));
      callback->on_progress();
    }
    logger.log(0, "Nodes not set in evaluator: {}", nodes_total);
  }
  return {0, root->get_value(), root->hash()};
}

std::shared_ptr<NodeOp> GraphEvaluatorImpl::find_missing_memory_fetcher() {
  for (const auto& node : queue) {
    if (node->is_memory_fetcher() && !node->has_value()) return node;
  }
  return nullptr;
}

RootValue GraphEvaluatorImpl::root_value() { return {root->get_value(), root->hash()}; }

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
