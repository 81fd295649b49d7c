// In-process evaluation of a graph: the nodes are put into a processing
// queue, every node ahead of its consumers, and evaluated front to back;
// each intermediate value is dropped as soon as all its consumers are done.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "computation_graph/full/node_op.h"
#include "computation_graph/ops/base_op.h"
#include "ml_core/progress.h"
#include "ml_core/raw_memory.h"

namespace kesto::computation_graph {

// Status 0 success, 1 error (also: the root's value is not of the kind asked
// for), 2 cancelled.
template <class T>
struct EvaluationResult {
  int status = 0;
  T value{};
};

struct GraphResult {
  int status = 0;
  ml_core::KestoIValue value;
  ml_core::KestoHash hash;
};

struct RootValue {
  ml_core::KestoIValue value;
  ml_core::KestoHash hash;
};

class GraphEvaluatorImpl {
 public:
  // What evaluate_next answers.
  enum Step : int { kQueueEmpty = 0, kMoreNodes = 1, kMissingMemory = 2, kNodeFailed = 3, kNodeCancelled = 4 };

  // Builds the processing queue at once. In memory-fetcher mode evaluation
  // stops at a memory-fetcher node without a value instead of running it.
  GraphEvaluatorImpl(std::shared_ptr<NodeOp> root, bool memory_fetcher_mode);

  // Evaluates the front node; see Step.
  int evaluate_next();
  // Evaluates the rest of the queue. Asks the callback (may be empty) before
  // every node and reports progress after every node.
  GraphResult evaluate_graph(const std::shared_ptr<ml_core::ProgressCallback>& callback);
  // The first memory-fetcher node in the queue that has no value.
  std::shared_ptr<NodeOp> find_missing_memory_fetcher();
  RootValue root_value();
  // Gives every queued node's value that still reads borrowed memory bytes of
  // its own: the host may free or reuse its block once a call ends, and the
  // worker's buffer is overwritten by the next message.
  void own_unfinished_values() noexcept;
  void print_nodes(const std::vector<std::shared_ptr<NodeOp>>& nodes);

  const std::deque<std::shared_ptr<NodeOp>>& processing_queue() const { return queue; }
  const std::shared_ptr<NodeOp>& get_root() const { return root; }

  // Nodes evaluated plus nodes still queued, and nodes evaluated so far.
  uint64_t nodes_total = 0;
  uint64_t nodes_processed = 0;

 private:
  // What the evaluator knows of one node number reached by the walk.
  struct Slot {
    int32_t number = 0;
    bool walked = false;     // reached by the walk that builds the queue
    bool queued = false;     // put into the processing queue
    bool evaluated = false;  // completed by evaluate_next
    // The value is this evaluator's (computed, or taken from the result
    // cache by its walk), so it may drop it; a value the node held before
    // belongs to whoever produced it.
    bool owns_value = false;
    // The node queued under this number; names consumers in log lines.
    NodeOp* node = nullptr;
    // Its consumers, one entry per listed input (a consumer listing it twice
    // is named twice), in the order the walk met them:
    // parent_slots[parents_begin, parents_end).
    uint32_t parents_begin = 0;
    uint32_t parents_end = 0;
  };
  // An input as its consumer listed it during the walk (the root is link 0
  // and has no consumer). Holding the inputs here spares asking a node for
  // its inputs a second time when it is done.
  struct Link {
    std::shared_ptr<NodeOp> node;
    uint32_t slot;
    uint32_t consumer_slot;
  };
  // A queued node's slot and its inputs links[children_begin, children_end).
  struct QueuedWalk {
    uint32_t slot;
    uint32_t children_begin;
    uint32_t children_end;
  };

  void build_processing_queue();
  void link_parents();
  uint32_t slot_of(int32_t number);
  void grow_slot_table();
  void free_inputs(const NodeOp& node, const QueuedWalk& walk);
  bool all_parents_evaluated(uint32_t child_slot);

  std::deque<std::shared_ptr<NodeOp>> queue;
  // Runs alongside `queue`, entry for entry.
  std::deque<QueuedWalk> queue_walks;
  std::vector<Slot> slots;
  // Open addressing from node number to slot index + 1; 0 marks a free place.
  std::vector<uint32_t> slot_table;
  std::vector<Link> links;
  std::vector<uint32_t> parent_slots;
  // Inputs to free after a node; kept to reuse its storage.
  std::vector<NodeOp*> to_free;
  std::shared_ptr<NodeOp> root;
  bool memory_fetcher_mode;
};

class GraphEvaluator {
 public:
  // Refuses a missing handle and a handle without an evaluable node.
  explicit GraphEvaluator(std::shared_ptr<ops::BaseOp> root, bool memory_fetcher_mode = false);
  ~GraphEvaluator();
  GraphEvaluator(const GraphEvaluator&) = delete;
  GraphEvaluator& operator=(const GraphEvaluator&) = delete;

  // The root tensor as raw memory that owns a contiguous copy of its bytes.
  EvaluationResult<std::shared_ptr<RawMemoryObject>> evaluateToRawMemory(
      std::shared_ptr<ml_core::ProgressCallback> callback = nullptr);
  // The root tensor as an image matrix that owns its pixels.
  EvaluationResult<cv::Mat> evaluateToCVMat();
  EvaluationResult<std::string> evaluateToString();
  EvaluationResult<std::vector<int64_t>> evaluateToIntList();

  std::string to_dot_string();
  // Throws std::runtime_error when the file cannot be written.
  void to_dot_file(const std::filesystem::path& path);

  GraphEvaluatorImpl& impl() { return *evaluator; }

 private:
  std::unique_ptr<GraphEvaluatorImpl> evaluator;
};

}  // namespace kesto::computation_graph
