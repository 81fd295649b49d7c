// Answers the requests of a remote evaluation inside the worker: rebuilds
// the graph a request carries, evaluates it node by node with progress and
// cancel checks, asks the host for the memory of memory-fetcher nodes one
// at a time, and writes the root's memory or a state back as the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/full/node_op.h"
#include "ipc/ipc_messages.h"
#include "ipc/response_logic.h"

namespace kesto::ipc::worker {

class ComputationGraphResponseLogic : public ipc_engine::worker::ResponseLogic {
 public:
  struct Job {
    // The request's graph bytes, left in the data buffer (read before the
    // reply overwrites them); empty when the request carries no graph.
    MemoryBytes graph;
    int8_t state = 0;
    // False when the request could not be read or its memory was refused.
    bool valid = true;
  };

  ComputationGraphResponseLogic() = default;

  // Answers the request at `buffer` (at most buffer_size bytes, which the
  // reply may not exceed either). A request that cannot be answered, for
  // whatever reason, gets a reply of state 1 and drops the stored graph;
  // false only when not even that reply could be written.
  bool get_message_put_reply(char* buffer) override;

  // Reads the request and stores the memory it carries on the waiting
  // memory-fetcher nodes.
  Job get_job_from_shared_memory(char* buffer);
  static std::vector<std::shared_ptr<NodeOp>> collect_memory_fetchers(const std::shared_ptr<NodeOp>& root);
  bool write_reply(char* buffer, int8_t state, const std::vector<int64_t>& ids,
                   const std::shared_ptr<RawMemoryObject>& memory);
  // The reply of state 0 with `memory` (CPU memory), built in the buffer
  // itself; false, with nothing written that counts, when it does not fit.
  bool write_reply_in_place(char* buffer, const std::shared_ptr<RawMemoryObject>& memory);

  // Bytes of the buffer the messages live in.
  unsigned long long buffer_size = kMessageBufferSize;
  // Failed readings of the cancel flag (a write under way) before the logic
  // goes on as not cancelled.
  int cancel_query_tries = 100;

 private:
  struct Reply {
    int8_t state = kReplyError;
    std::vector<int64_t> ids;
    std::shared_ptr<RawMemoryObject> memory;
    // Owner of the bytes `memory` refers to, until the reply is written.
    std::shared_ptr<void> keep_alive;
  };
  Reply answer(const Job& job);
  bool cancel_requested();
  void forget_graph();

  std::shared_ptr<computation_graph::GraphEvaluatorImpl> evaluator;
  std::vector<std::shared_ptr<NodeOp>> memory_fetchers;
  // Keeps the rebuilt graph's handle (and its nodes) with the evaluator.
  std::shared_ptr<ops::BaseOp> graph;
};

}  // namespace kesto::ipc::worker
