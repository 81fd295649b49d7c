#include "ipc/worker/computation_graph_response_logic.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include "computation_graph/graph_serialization.h"
#include "logsink/logger.h"
#include "ml_core/full/borrowed_memory.h"
#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto::ipc::worker {

namespace {
using Logging::logger;

// The root's bytes go into the buffer on the tensor library's threads, which
// the nodes before have just used: one core alone is slower than the memory.
void copy_on_tensor_threads(void* to, const void* from, std::size_t length) {
  const auto bytes = at::TensorOptions().dtype(at::kByte);
  const auto count = static_cast<int64_t>(length);
  at::from_blob(to, {count}, bytes).copy_(at::from_blob(const_cast<void*>(from), {count}, bytes));
}
}  // namespace

bool ComputationGraphResponseLogic::get_message_put_reply(char* buffer) {
  logger.log(Logging::info, "{}", "Logic is processing a new message.");
  Reply reply;
  try {
    reply = answer(get_job_from_shared_memory(buffer));
  } catch (const std::exception& failure) {
    // The host must get an answer whatever went wrong, and the next graph a
    // clean start.
    logger.log(Logging::err, "Response logic failed: {}", failure.what());
    forget_graph();
    reply = Reply{};
  } catch (...) {
    logger.log(Logging::err, "{}", "Response logic failed.");
    forget_graph();
    reply = Reply{};
  }
  try {
    return write_reply(buffer, reply.state, reply.ids, reply.memory);
  } catch (const std::exception& failure) {
    logger.log(Logging::err, "Writing the reply failed: {}", failure.what());
    forget_graph();
    return write_reply(buffer, kReplyError, {}, nullptr);
  }
}

ComputationGraphResponseLogic::Reply ComputationGraphResponseLogic::answer(const Job& job) {
  if (!job.valid) {
    forget_graph();
    return {};
  }
  if (job.graph.size > 0) {
    cancel_reset();
    std::cerr << "Graph set" << std::endl;
    forget_graph();
    // A graph that fetches no memory ends in this job: its blocks are read
    // where they lie in the buffer, and every value still reading them gets
    // bytes of its own before the reply is written over them.
    auto handle = computation_graph::deserialize_graph(reinterpret_cast<const char*>(job.graph.data),
                                                       job.graph.size, computation_graph::BlockReading::in_place);
    auto root = std::dynamic_pointer_cast<NodeOp>(handle ? handle->get_node() : nullptr);
    if (!root) throw std::runtime_error("the received graph has no evaluable root");
    memory_fetchers = collect_memory_fetchers(root);
    evaluator = std::make_shared<computation_graph::GraphEvaluatorImpl>(root, true);
    graph = std::move(handle);
    // The host's progress block still shows the previous evaluation.
    progress_report(0, evaluator->nodes_total);
  } else if (!evaluator) {
    logger.log(Logging::err, "{}", "Response logic got a job without a graph before any graph.");
    return {};
  }

  for (;;) {
    if (cancel_requested()) {
      logger.log(Logging::warn, "{}", "Response logic: Operation was cancelled.");
      return {kReplyDone, {}, nullptr, nullptr};
    }
    if (job.state != 0) {
      logger.log(Logging::info, "{}", "error / cancelled in IPC worker");
      return {job.state, {}, nullptr, nullptr};
    }
    const int step = evaluator->evaluate_next();
    progress_report(evaluator->nodes_processed, evaluator->nodes_total);
    switch (step) {
      case computation_graph::GraphEvaluatorImpl::kMoreNodes:
        continue;
      case computation_graph::GraphEvaluatorImpl::kMissingMemory: {
        const auto node = evaluator->find_missing_memory_fetcher();
        if (!node) throw std::runtime_error("no memory-fetcher node is waiting for memory");
        // The host writes the memory asked for over the block fetched before.
        evaluator->own_unfinished_values();
        logger.log(Logging::trace, "{}", "reply with missing data");
        return {kReplyMissingMemory, {node->get_received_id()}, nullptr, nullptr};
      }
      case computation_graph::GraphEvaluatorImpl::kQueueEmpty: {
        // The reply goes where fetched blocks lie; the graph stays for the
        // next job.
        evaluator->own_unfinished_values();
        const computation_graph::RootValue root = evaluator->root_value();
        ml_core::KestoTensor tensor = root.value.get_tensor();
        if (tensor.get_device() == ml_core::MPS) tensor = ml_core::toCpu(tensor);
        // Laid out in its order's layout; the reply copies the bytes once.
        auto laid_out = std::make_shared<at::Tensor>(tensor.tensor.is_contiguous() ? tensor.tensor
                                                                                    : tensor.tensor.contiguous());
        RawMemoryMetadata metadata(tensor.get_order(), tensor.get_type(), tensor.get_color_format(),
                                   tensor.get_value_range(), tensor.get_sizes(), root.hash, tensor.get_device());
        auto memory = std::make_shared<RawMemoryObject>(laid_out->data_ptr(), std::move(metadata), false);
        return {kReplyDone, {}, std::move(memory), std::move(laid_out)};
      }
      case computation_graph::GraphEvaluatorImpl::kNodeCancelled:
        logger.log(Logging::warn, "{}", "Response logic: a node cancelled the evaluation.");
        forget_graph();
        return {kReplyCancelled, {}, nullptr, nullptr};
      default:
        logger.log(Logging::err, "{}", "Response logic: a node reported an error.");
        forget_graph();
        return {};
    }
  }
}

bool ComputationGraphResponseLogic::cancel_requested() {
  bool cancelled = false;
  for (int tries = 1;; ++tries) {
    if (job_cancel_query(&cancelled)) return cancelled;
    // A reading that keeps meeting writes must not stall the evaluation.
    if (tries >= cancel_query_tries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ComputationGraphResponseLogic::forget_graph() {
  evaluator.reset();
  memory_fetchers.clear();
  graph.reset();
}

ComputationGraphResponseLogic::Job ComputationGraphResponseLogic::get_job_from_shared_memory(char* buffer) {
  MemoryBytes bytes;
  MemoryBytes graph;
  auto request = read_request_in_place(buffer, buffer_size, &bytes, &graph);
  if (!request) return {MemoryBytes{}, kReplyError, false};
  if (request->memory && bytes.size > 0) {
    // The node's value reads the block where it lies in the buffer: a road
    // whose next node converts it never copies it. Whatever still reads the
    // buffer when a reply is due gets bytes of its own first (answer()).
    const std::shared_ptr<const RawMemoryObject> memory = unpack_flat_memory(*request->memory, bytes, false);
    if (!memory) return {MemoryBytes{}, kReplyError, false};
    const uint64_t id = request->memory->id;
    bool matched = false;
    ml_core::KestoIValue value;
    for (const auto& node : memory_fetchers) {
      if (static_cast<uint64_t>(node->get_received_id()) != id) continue;
      if (!matched) {
        ml_core::KestoTensor tensor(ml_core::borrowMemory(memory), memory->get_order(), memory->get_color_format(),
                                    memory->get_value_range());
        // As the node's own run does in process: 16-bit memory goes on as
        // float, so both roads give the same result.
        if (tensor.get_type() == ml_core::SHORT) tensor = ml_core::toType(tensor, ml_core::FLOAT_32);
        value = ml_core::KestoIValue(std::move(tensor));
        matched = true;
      }
      logger.log(Logging::trace, "Setting: {}", id);
      logger.log(Logging::trace, "Was {}", node->has_value());
      node->set_received_value(ml_core::KestoIValue(value));
      logger.log(Logging::trace, "Is {}", node->has_value());
    }
  }
  return {graph, request->state, true};
}

std::vector<std::shared_ptr<NodeOp>> ComputationGraphResponseLogic::collect_memory_fetchers(
    const std::shared_ptr<NodeOp>& root) {
  std::vector<std::shared_ptr<NodeOp>> fetchers;
  if (!root) return fetchers;
  // Each node once: the list is only searched by received id.
  std::unordered_set<const NodeOp*> seen{root.get()};
  std::vector<std::shared_ptr<NodeOp>> walk{root};
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const auto node = walk[i];
    if (node->is_memory_fetcher()) fetchers.push_back(node);
    for (auto& child : node->get_all_children()) {
      if (child && seen.insert(child.get()).second) walk.push_back(std::move(child));
    }
  }
  return fetchers;
}

bool ComputationGraphResponseLogic::write_reply_in_place(char* buffer, const std::shared_ptr<RawMemoryObject>& memory) {
  const std::size_t room = region_room_for(static_cast<std::size_t>(memory->get_memory_size()) +
                                           memory->get_memory_sizes().size() * sizeof(int64_t));
  if (room > buffer_size || !reserve_reply(buffer, room)) return false;
  try {
    RegionAllocator region(buffer, room);
    flatbuffers::FlatBufferBuilder builder(room, &region);
    const auto record = pack_flat_memory(builder, memory, 0, &copy_on_tensor_threads);
    builder.Finish(Createcomputation_reply(builder, kReplyDone, 0, record));
    point_root_from_start(buffer, builder);
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

bool ComputationGraphResponseLogic::write_reply(char* buffer, int8_t state, const std::vector<int64_t>& ids,
                                                const std::shared_ptr<RawMemoryObject>& memory) {
  // The root's bytes go straight into the data buffer: no copy in a
  // builder of its own, no fresh pages for one.
  if (state == kReplyDone && memory && memory->get_device() == ml_core::CPU && write_reply_in_place(buffer, memory)) {
    return true;
  }
  flatbuffers::FlatBufferBuilder builder;
  flatbuffers::Offset<flat_memory> record;
  flatbuffers::Offset<flatbuffers::Vector<int64_t>> missing;
  if (state != kReplyDone || !memory) {
    missing = builder.CreateVector(ids);
  } else {
    record = pack_flat_memory(builder, memory, 0);
  }
  builder.Finish(Createcomputation_reply(builder, state, missing, record));
  if (builder.GetSize() > buffer_size) {
    if (state == kReplyError && !memory) return false;
    logger.log(Logging::err, "A reply of {} bytes does not fit the data buffer of {} bytes.", builder.GetSize(),
               buffer_size);
    forget_graph();
    return write_reply(buffer, kReplyError, {}, nullptr);
  }
  if (!reserve_reply(buffer, builder.GetSize())) {
    logger.log(Logging::err, "{}", "No room for the reply in the data buffer.");
    if (state == kReplyError && !memory) return false;
    forget_graph();
    return write_reply(buffer, kReplyError, {}, nullptr);
  }
  std::memcpy(buffer, builder.GetBufferPointer(), builder.GetSize());
  return true;
}

}  // namespace kesto::ipc::worker
