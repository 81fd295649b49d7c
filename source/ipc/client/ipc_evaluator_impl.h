// The state of a remote evaluator: the threads of the evaluation under way,
// the memory-fetcher nodes of its graph and the worker-control binding.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "computation_graph/base_node_op.h"
#include "computation_graph/ops/base_op.h"
#include "ipc/client/ipc_evaluator.h"
#include "ipc/ipc_messages.h"
#include "ml_core/progress.h"
#include "ml_core/raw_memory.h"

namespace kesto::ipc {

class IpcManager;

class IpcEvaluatorImpl {
 public:
  // Takes the process's binding from the world object (which starts the
  // worker on first use).
  IpcEvaluatorImpl();
  ~IpcEvaluatorImpl() { stop_threads(); }

  EvaluationResult run_remote_evaluation(const std::shared_ptr<ops::BaseOp>& root,
                                         std::shared_ptr<ml_core::ProgressCallback> progress);

  std::shared_ptr<ml_core::ProgressCallback> callback;
  std::thread cancel_watcher;
  std::thread progress_poller;
  std::atomic<bool> stop_cancel_watcher{false};
  std::atomic<bool> stop_progress_poller{false};
  std::map<uint64_t, std::shared_ptr<BaseNodeOp>> fetchers;
  // The binding the evaluation calls through.
  IpcManager* ipc_manager;
  std::shared_ptr<RawMemoryObject> last_memory;

 private:
  void start_threads();
  void stop_threads();
  void watch_cancel();
  void poll_progress();
  void poll_once();
  // Sleeps one cycle or until `stop` is set; true when it was set.
  bool sleep_cycle(const std::atomic<bool>& stop);
  void collect_fetcher_map(const std::shared_ptr<BaseNodeOp>& root);
  EvaluationResult to_evaluation_result(const computation_replyT& reply);

  std::mutex wake_mutex;
  std::condition_variable wake;
};

}  // namespace kesto::ipc
