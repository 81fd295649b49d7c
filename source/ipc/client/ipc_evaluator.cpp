#include "ipc/client/ipc_evaluator.h"
#include "ipc/client/ipc_evaluator_impl.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "computation_graph/graph_serialization.h"
#include "ipc/client/ipc_manager.h"
#include "ipc/ipc_messages.h"
#include "logsink/logger.h"
#include "ml_core/taken_memory.h"
#include "models/kesto_world.h"
#include "platform/memory.h"

namespace kesto::ipc {

namespace {
using Logging::logger;

// One remote evaluation at a time in the whole process; it also guards the
// reply slot that on_reply fills.
std::mutex ipc_mutex;
struct ReplySlot {
  std::unique_ptr<computation_replyT> reply;
  // The root's memory of a finished reply, copied straight out of the buffer.
  std::shared_ptr<RawMemoryObject> memory;
};
ReplySlot* reply_slot = nullptr;

// The root's memory with bytes of its own, copied out of the buffer on a
// few threads (this library runs no tensor library whose threads the copy
// would compete with).
std::shared_ptr<RawMemoryObject> copied_out(const std::shared_ptr<RawMemoryObject>& in_buffer) {
  if (!in_buffer) return nullptr;
  const auto length = static_cast<std::size_t>(in_buffer->get_memory_size());
  std::unique_ptr<void, void (*)(void*)> block(platform::allocate_block(length), &platform::release_block);
  platform::copy_bytes(block.get(), in_buffer->get_data_ptr(), length);
  auto owned = memoryTakingBlock(block.get(), in_buffer->get_meta_data());
  block.release();
  return owned;
}

// Called inside raw_remote_call with the reply at the start of the data
// buffer; every reply is read into a fresh record.
void on_reply(char* buffer) {
  if (!reply_slot) return;
  MemoryBytes bytes;
  reply_slot->reply = read_reply_in_place(buffer, kMessageBufferSize, &bytes);
  reply_slot->memory.reset();
  const auto& reply = reply_slot->reply;
  if (reply && reply->state == kReplyDone && reply->memory) {
    reply_slot->memory = copied_out(unpack_flat_memory(*reply->memory, bytes, false));
  }
}

bool always_true(unsigned int, char**, unsigned int*) { return true; }

// A request built straight in the data buffer: `build` lays the message out
// in the builder it is given. No exception may cross the library's C
// boundary, so a failure is kept here for the evaluation to report.
struct InPlaceRequest {
  std::function<void(StringBuilder&)> build;
  std::exception_ptr failure;
};

// The write callback of raw_remote_call_in_place: the region is the
// builder's memory, the message ends at its end and is made readable from
// its start, as the worker's replies are.
bool write_request(char* buffer, unsigned long long size, void* context) {
  auto* request = static_cast<InPlaceRequest*>(context);
  try {
    RegionAllocator region(buffer, static_cast<std::size_t>(size));
    StringBuilder builder(static_cast<std::size_t>(size), &region);
    request->build(builder);
    point_root_from_start(buffer, builder);
    return true;
  } catch (...) {
    request->failure = std::current_exception();
    return false;
  }
}

// Room for a request that carries `payload` bytes: never more than the
// buffer holds (a message that then does not fit fails in the builder).
// Empty, with the failure kept, for a payload that alone exceeds the buffer.
std::optional<std::size_t> request_room(std::size_t payload, InPlaceRequest* request) {
  if (payload > kMessageBufferSize) {
    request->failure = std::make_exception_ptr(std::length_error(
        "a request of " + std::to_string(payload) + " bytes does not fit the data buffer of " +
        std::to_string(kMessageBufferSize) + " bytes"));
    return std::nullopt;
  }
  return std::min<std::size_t>(region_room_for(payload), static_cast<std::size_t>(kMessageBufferSize));
}

// After an in-place call that failed: a request that could not be built is
// reported; one that did not fit fails the evaluation, any other failure is
// passed on as it would have left the builder without the in-place call.
void report_unbuilt_request(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::length_error& error) {
    logger.log(Logging::err, "A request could not be built in the data buffer: {}", error.what());
  } catch (const std::exception& error) {
    logger.log(Logging::err, "A request could not be built in the data buffer: {}", error.what());
    throw;
  } catch (...) {
    logger.log(Logging::err, "{}", "A request could not be built in the data buffer.");
    throw;
  }
}

constexpr std::chrono::milliseconds kCycle{200};
}  // namespace

IpcEvaluatorImpl::IpcEvaluatorImpl() : ipc_manager(workload_management::KestoWorld::get_ipc_manager()) {}

IpcEvaluatorImpl::~IpcEvaluatorImpl() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    shutdown = true;
  }
  wake.notify_all();
  if (cancel_watcher.joinable()) cancel_watcher.join();
  if (progress_poller.joinable()) progress_poller.join();
}

bool IpcEvaluatorImpl::wait_cycle(std::unique_lock<std::mutex>& lock, std::shared_ptr<ml_core::ProgressCallback>* cb) {
  wake.wait(lock, [&] { return shutdown || running; });
  if (shutdown) return false;
  const uint64_t evaluation = generation;
  // The cycle is cut short when this evaluation ends.
  if (wake.wait_for(lock, kCycle, [&] { return shutdown || !running || generation != evaluation; })) return false;
  *cb = callback;
  return true;
}

void IpcEvaluatorImpl::watch_cancel() {
  std::unique_lock<std::mutex> lock(wake_mutex);
  while (!shutdown) {
    std::shared_ptr<ml_core::ProgressCallback> cb;
    if (!wait_cycle(lock, &cb) || !cb) continue;
    // While busy, the evaluation does not end: no cancel request can be
    // sent after it, where it would stop the next evaluation.
    watcher_busy = true;
    lock.unlock();
    if (cb->is_cancelled()) {
      cancel_forwarded = true;
      ipc_manager->cancel_job();
    }
    lock.lock();
    watcher_busy = false;
    idle.notify_all();
  }
}

void IpcEvaluatorImpl::poll_once(const std::shared_ptr<ml_core::ProgressCallback>& cb) {
  if (!cb) return;
  unsigned long long done = 0;
  unsigned long long total = 0;
  const bool ok = ipc_manager->get_progress(&done, &total);
  logger.log(Logging::trace, "{} {} / {}", ok, done, total);
  if (ok) cb->set_nodes_processed(static_cast<int>(done), static_cast<int>(total));
}

void IpcEvaluatorImpl::poll_progress() {
  std::unique_lock<std::mutex> lock(wake_mutex);
  while (!shutdown) {
    std::shared_ptr<ml_core::ProgressCallback> cb;
    if (!wait_cycle(lock, &cb) || !cb) continue;
    poller_busy = true;
    lock.unlock();
    poll_once(cb);
    lock.lock();
    poller_busy = false;
    idle.notify_all();
  }
}

void IpcEvaluatorImpl::start_threads() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    running = true;
    ++generation;
  }
  // Without a callback neither thread would do anything. Once started they
  // stay, parked between evaluations, until the evaluator goes.
  if (!callback) return;
  if (!cancel_watcher.joinable()) cancel_watcher = std::thread(&IpcEvaluatorImpl::watch_cancel, this);
  if (!progress_poller.joinable()) progress_poller = std::thread(&IpcEvaluatorImpl::poll_progress, this);
  wake.notify_all();
}

void IpcEvaluatorImpl::stop_threads() {
  std::shared_ptr<ml_core::ProgressCallback> cb;
  {
    std::unique_lock<std::mutex> lock(wake_mutex);
    if (!running) return;
    running = false;
    wake.notify_all();
    // Neither thread is inside the callback or a call of the binding now,
    // and neither calls again for this evaluation.
    idle.wait(lock, [&] { return !watcher_busy && !poller_busy; });
    cb = std::move(callback);
    callback.reset();
  }
  // The last reading reaches the callback before the evaluation returns.
  poll_once(cb);
}

void IpcEvaluatorImpl::collect_fetcher_map(const std::shared_ptr<BaseNodeOp>& root) {
  if (!root) return;
  std::unordered_set<const BaseNodeOp*> seen{root.get()};
  std::vector<std::shared_ptr<BaseNodeOp>> walk{root};
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const auto node = walk[i];
    if (node->is_memory_fetcher()) {
      fetchers[static_cast<uint64_t>(static_cast<int64_t>(node->get_node_number()))] = node;
    }
    for (auto& child : node->get_children()) {
      if (child && seen.insert(child.get()).second) walk.push_back(std::move(child));
    }
  }
}

EvaluationResult IpcEvaluatorImpl::to_evaluation_result(const computation_replyT& reply,
                                                         std::shared_ptr<RawMemoryObject> memory) {
  if (reply.state == kReplyDone && reply.memory) {
    if (!memory) {
      logger.log(Logging::err, "{}", "ipc eval: error");
      return {1, nullptr};
    }
    return {0, std::move(memory)};
  }
  // State 0 without memory is the worker's answer to a cancel request.
  if (reply.state == kReplyCancelled || reply.state == kReplyDone) {
    logger.log(Logging::trace, "{}", "ipc eval: user cancelled");
    return {2, nullptr};
  }
  logger.log(Logging::err, "{}", "ipc eval: error");
  return {1, nullptr};
}

EvaluationResult IpcEvaluatorImpl::run_remote_evaluation(const std::shared_ptr<ops::BaseOp>& root,
                                                         std::shared_ptr<ml_core::ProgressCallback> progress) {
  std::lock_guard<std::mutex> lock(ipc_mutex);
  ReplySlot slot;
  const std::unique_ptr<computation_replyT>& reply = slot.reply;
  struct Guard {
    IpcEvaluatorImpl* self;
    ~Guard() {
      // Both threads end with the evaluation, however it ends.
      self->stop_threads();
      reply_slot = nullptr;
    }
  } guard{this};
  reply_slot = &slot;
  cancel_forwarded = false;
  {
    std::lock_guard<std::mutex> callback_lock(wake_mutex);
    callback = std::move(progress);
  }
  start_threads();
  collect_fetcher_map(root->get_node());

  bool send_graph = true;
  std::optional<int64_t> last_missing;
  // Requests are built straight in the data buffer where the library can
  // take them so; otherwise in pooled blocks sized for them up front (a large
  // image neither regrows the builder nor meets fresh pages on every call),
  // and copied.
  const IpcManager::InPlaceCall in_place = ipc_manager->in_place_call();
  BlockAllocator blocks;
  for (;;) {
    std::optional<StringBuilder> made;
    InPlaceRequest request;
    bool sent = false;
    std::size_t payload = 0;
    std::optional<computation_graph::GraphWriter> graph_bytes;
    if (send_graph) {
      logger.log(Logging::trace, "{}", "send graph");
      // Refusals (text that is not UTF-8, a fetcher without metadata) come
      // here, before anything is sent.
      graph_bytes.emplace(*root);
      payload = graph_bytes->size();
      request.build = [&](StringBuilder& builder) {
        char* bytes = nullptr;
        const auto graph = builder.CreateUninitializedString(graph_bytes->size(), &bytes);
        graph_bytes->write(bytes);
        builder.Finish(Createcomputation_request(builder, graph));
      };
    } else {
      const int64_t id = reply->missing_ids.front();
      const auto found = fetchers.find(static_cast<uint64_t>(id));
      if (found == fetchers.end()) {
        logger.log(Logging::err, "The worker asked for the memory of node {}, which the graph does not hold.", id);
        return {1, nullptr};
      }
      auto fetched = found->second->fetch_raw_memory();
      const auto status = std::get<0>(fetched);
      const std::shared_ptr<RawMemoryObject> memory = std::get<1>(fetched);
      last_memory = memory;
      int8_t state = static_cast<int8_t>(status & 0xFF);
      // A failure whose low byte reads as success or as "missing memory"
      // must still reach the host as a failure.
      if (status != 0 && (state == kReplyDone || state == kReplyMissingMemory)) state = kReplyError;
      logger.log(Logging::trace, "send missing data with state {}", static_cast<int>(state));
      if (memory && memory->get_device() == ml_core::CPU) {
        payload = static_cast<std::size_t>(memory->get_memory_size()) +
                  memory->get_memory_sizes().size() * sizeof(int64_t);
      }
      request.build = [&, id, state](StringBuilder& builder) {
        const auto graph = builder.CreateString("");
        flatbuffers::Offset<flat_memory> record;
        if (memory) record = pack_flat_memory(builder, memory, static_cast<uint32_t>(id), &platform::copy_bytes);
        builder.Finish(Createcomputation_request(builder, graph, record, state));
      };
    }
    if (in_place) {
      slot = ReplySlot{};
      if (const auto room = request_room(payload, &request)) sent = in_place(*room, &write_request, &request, &on_reply);
    } else {
      request.build(made.emplace(region_room_for(payload), &blocks));
    }
    if (made) {
      const StringBuilder& builder = *made;
      if (builder.GetSize() > kMessageBufferSize) {
        logger.log(Logging::err, "A request of {} bytes does not fit the data buffer of {} bytes.", builder.GetSize(),
                   kMessageBufferSize);
        return {1, nullptr};
      }
      slot = ReplySlot{};
      sent = ipc_manager->raw_remote_call(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                                          builder.GetSize(), &on_reply, &always_true);
    }
    if (!sent) {
      report_unbuilt_request(request.failure);
      if (cancel_forwarded) {
        logger.log(Logging::trace, "{}", "ipc eval: user cancelled");
        return {2, nullptr};
      }
      return {1, nullptr};
    }
    if (!reply) {
      logger.log(Logging::err, "{}", "ipc eval: error");
      return {1, nullptr};
    }
    logger.log(Logging::info, "Got new response with state:{}", static_cast<int>(reply->state));
    if (reply->state != kReplyMissingMemory) return to_evaluation_result(*reply, std::move(slot.memory));
    if (reply->missing_ids.empty()) {
      logger.log(Logging::err, "{}", "The worker asked for memory without naming the node.");
      return {1, nullptr};
    }
    const int64_t missing = reply->missing_ids.front();
    if (last_missing && *last_missing == missing) {
      // The memory sent did not let the worker go on: asking again would
      // repeat forever.
      logger.log(Logging::err, "The worker asked again for the memory of node {}.", missing);
      return {1, nullptr};
    }
    last_missing = missing;
    send_graph = false;
  }
}

IpcEvaluator::IpcEvaluator(std::shared_ptr<ops::BaseOp> root_handle)
    : root(std::move(root_handle)), impl(std::make_shared<IpcEvaluatorImpl>()) {
  if (!root) throw std::invalid_argument("remote evaluator needs a root handle");
}

EvaluationResult IpcEvaluator::evaluateToRawMemory(std::shared_ptr<ml_core::ProgressCallback> callback) {
  return impl->run_remote_evaluation(root, std::move(callback));
}

}  // namespace kesto::ipc
