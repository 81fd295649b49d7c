// Remote evaluation for hosts that link libengine_slim: the graph goes to
// the worker process, which evaluates it and sends the root's memory back.
// Keep a KestoWorld alive while evaluators are in use.
#pragma once

#include <memory>

#include "computation_graph/ops/base_op.h"
#include "ml_core/progress.h"
#include "ml_core/raw_memory.h"

namespace kesto::ipc {

// Status 0 success, 1 error, 2 cancelled; `value` is empty unless the
// status is 0.
struct EvaluationResult {
  int status = 1;
  std::shared_ptr<RawMemoryObject> value;
};

class IpcEvaluatorImpl;

class IpcEvaluator {
 public:
  // Starts the worker on first use. Throws std::runtime_error when no
  // KestoWorld is alive or the worker cannot be started.
  explicit IpcEvaluator(std::shared_ptr<ops::BaseOp> root);

  // One remote evaluation of the root; evaluations of the whole process run
  // one at a time. The callback (may be empty) is asked for cancellation
  // and told the progress from two threads of the evaluation's own.
  EvaluationResult evaluateToRawMemory(std::shared_ptr<ml_core::ProgressCallback> callback = nullptr);

  std::shared_ptr<ops::BaseOp> root;
  std::shared_ptr<IpcEvaluatorImpl> impl;
};

}  // namespace kesto::ipc
