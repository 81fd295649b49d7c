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
  // Ends and joins the evaluation threads.
  ~IpcEvaluatorImpl();

  EvaluationResult run_remote_evaluation(const std::shared_ptr<ops::BaseOp>& root,
                                         std::shared_ptr<ml_core::ProgressCallback> progress);

  // The callback of the evaluation under way (guarded by wake_mutex).
  std::shared_ptr<ml_core::ProgressCallback> callback;
  // Forwards the callback's cancel request every cycle while an evaluation
  // runs.
  std::thread cancel_watcher;
  // Passes the worker's progress to the callback every cycle while an
  // evaluation runs.
  std::thread progress_poller;
  std::map<uint64_t, std::shared_ptr<BaseNodeOp>> fetchers;
  // The binding the evaluation calls through.
  IpcManager* ipc_manager;
  std::shared_ptr<RawMemoryObject> last_memory;

 private:
  void start_threads();
  // Ends the evaluation for both threads (without joining them: they stay
  // parked for the next one) and makes the last progress reading.
  void stop_threads();
  void watch_cancel();
  void poll_progress();
  void poll_once(const std::shared_ptr<ml_core::ProgressCallback>& cb);
  // With the lock held: waits for an evaluation, then one cycle of it. True
  // with the evaluation's callback when the cycle ran out; false when the
  // evaluation ended or the evaluator is going.
  bool wait_cycle(std::unique_lock<std::mutex>& lock, std::shared_ptr<ml_core::ProgressCallback>* cb);
  void collect_fetcher_map(const std::shared_ptr<BaseNodeOp>& root);
  // `memory`: the root's memory read from a finished reply.
  EvaluationResult to_evaluation_result(const computation_replyT& reply, std::shared_ptr<RawMemoryObject> memory);

  std::mutex wake_mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  // Guarded by wake_mutex.
  bool running = false;
  bool shutdown = false;
  uint64_t generation = 0;
  bool watcher_busy = false;
  bool poller_busy = false;
  // Set when this evaluation forwarded a cancel request: a call that then
  // fails was ended for it (a worker inside a long node is replaced).
  std::atomic<bool> cancel_forwarded{false};
};

}  // namespace kesto::ipc
