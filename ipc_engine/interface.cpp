#include "ipc_engine/interface.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "logsink/logger.h"
#include "platform/os.h"

namespace kesto::ipc_engine::worker_manager {
namespace {
using Logging::logger;
using Clock = std::chrono::steady_clock;
}  // namespace

Interface::Interface() : timings_(utils::Timings::from_environment()) {}

Interface::~Interface() { stop_heartbeat_thread(); }

bool Interface::plugin_started(const char* path, bool show_console) {
  std::lock_guard<std::mutex> lock(mutex_);
  worker_path_ = path ? path : "";
  show_console_ = show_console;
  return start_a_worker(path, show_console);
}

bool Interface::start_a_worker(const char* path, bool show_console) {
  logger.log(Logging::info, "Worker manager was requested to start a worker. Current plugin count: {}",
             plugin_count_);
  ++plugin_count_;
  if (worker_started_) return process_.is_running();
  return launch_worker(path ? path : "", show_console);
}

bool Interface::launch_worker(const std::string& path, bool show_console) {
  // Never start a worker beside an old one or on objects an old one used: a
  // hung worker could still answer into them, or have unlinked their names.
  tear_down();

  auto channel = utils::CommunicationElements::create();
  if (!channel) {
    logger.log(Logging::err, "{}", "The worker could not be created because communication could not be set up");
    return false;
  }
  channel_ = std::move(*channel);
  auto async = utils::AsyncElements::create();
  if (!async) {
    logger.log(Logging::err, "{}", "The worker could not be created because async could not be set up");
    return false;
  }
  std::atomic_store(&async_, *async);
  start_heartbeat(*async);
  channel_->clear_flags();

  std::vector<std::string> arguments = channel_->all_object_names();
  for (auto& name : (*async)->get_object_names()) arguments.push_back(name);
  if (!process_.start_process(path, std::move(arguments), show_console)) {
    logger.log(Logging::err, "{}", "The worker could not be loaded because the child process did not start");
    return false;
  }
  worker_started_ = true;
  return true;
}

void Interface::tear_down() {
  if (!process_.terminate_process()) logger.log(Logging::err, "{}", "Failed to terminate process.");
  stop_heartbeat_thread();
  channel_.reset();
  std::atomic_store(&async_, std::shared_ptr<utils::AsyncElements>());
  worker_started_ = false;
}

void Interface::start_heartbeat(std::shared_ptr<utils::AsyncElements> async) {
  std::lock_guard<std::mutex> lock(heartbeat_mutex_);
  stop_flag_.store(false);
  heartbeat_thread_ = std::thread(&Interface::heartbeat_loop, this, std::move(async), timings_.heartbeat_period);
}

void Interface::stop_heartbeat_thread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(heartbeat_mutex_);
    stop_flag_.store(true);
    thread = std::move(heartbeat_thread_);
  }
  heartbeat_wakeup_.notify_all();
  if (thread.joinable()) thread.join();
}

void Interface::heartbeat_loop(std::shared_ptr<utils::AsyncElements> async, std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(heartbeat_mutex_);
  while (!stop_flag_.load()) {
    if (heartbeat_wakeup_.wait_for(lock, period, [this] { return stop_flag_.load(); })) break;
    async->make_host_heartbeat();
  }
}

bool Interface::send_msg_get_response(const char* data, unsigned long long size, void (*reply)(char*)) {
  bool not_sent = false;
  return send_msg_get_response(
      size, [&](char* buffer) {
        if (size > 0) std::memcpy(buffer, data, static_cast<std::size_t>(size));
        return true;
      },
      reply, &not_sent);
}

bool Interface::send_msg_get_response(unsigned long long size, const RequestWriter& write, void (*reply)(char*),
                                      bool* not_sent) {
  *not_sent = false;
  if (!worker_started_ || !channel_) {
    logger.log(Logging::err, "{}", "Remote call tried but the plugin was not initializedi.");
    return false;
  }
  // A flag left from an earlier call must not pass for this call's reply.
  channel_->clear_flags();
  bool refused = false;
  const bool written = channel_->write_to_shared_memory(size, [&](char* buffer) {
    refused = !write(buffer);
    return !refused;
  });
  if (refused) {
    logger.log(Logging::err, "{}", "Remote call not sent: the request could not be written into the data buffer.");
    *not_sent = true;
    return false;
  }
  if (!written) {
    logger.log(Logging::err, "{}", ": Failed to copy data to shared memory: ");
    return false;
  }
  if (!channel_->signal_processing_request()) {
    logger.log(Logging::err, "{}", "Signaling plugin to perform job failed: ");
    return false;
  }
  logger.log(Logging::info, "{}", "Signaled worker to process a job;");

  if (!wait_for_reply()) return false;
  logger.log(Logging::info, "{}", "Worker signalled that the processing was finished;");
  const bool result = channel_->retrieve_data_from_shared_memory([reply](char* buffer) { reply(buffer); });
  logger.log(Logging::info, "{}", "Remote call finished;");
  return result;
}

// A job may take any time: the call waits while the worker shows signs of
// work, and gives up on one that shows none for reply_slices slices in a
// row (a hung worker), or that has not answered cancel_grace after the
// host asked it to cancel (a single long node cannot see the request).
bool Interface::wait_for_reply() {
  const unsigned cancels_before = cancel_requests_.load();
  std::optional<Clock::time_point> cancel_seen;
  WorkSigns signs = work_signs();
  Clock::time_point slice_start = Clock::now();
  int quiet_slices = 0;
  for (;;) {
    auto slice = timings_.reply_slice;
    if (cancel_seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timings_.cancel_grace -
                                                                              (Clock::now() - *cancel_seen));
      slice = std::max(std::chrono::milliseconds(1), std::min(slice, left));
    }
    if (channel_->wait_for_processing_finished(slice)) return true;
    if (!process_.is_running()) return false;
    const auto now = Clock::now();
    if (!cancel_seen && cancel_requests_.load() != cancels_before) cancel_seen = now;
    if (cancel_seen && now - *cancel_seen >= timings_.cancel_grace) {
      logger.log(Logging::err, "Worker did not stop within {} ms of the cancel request.", timings_.cancel_grace.count());
      return false;
    }
    const WorkSigns latest = work_signs();
    quiet_slices = worked(signs, latest, now - slice_start) ? 0 : quiet_slices + 1;
    signs = latest;
    slice_start = now;
    if (quiet_slices >= timings_.reply_slices) {
      logger.log(Logging::err, "Worker showed no sign of work for {} waits of {} ms.", quiet_slices,
                 timings_.reply_slice.count());
      return false;
    }
  }
}

Interface::WorkSigns Interface::work_signs() {
  WorkSigns signs;
  signs.cpu = platform::process_cpu_time(process_.id());
  const auto async = std::atomic_load(&async_);
  unsigned long long done = 0;
  unsigned long long total = 0;
  if (async) signs.progress_writing = !async->get_progress(&done, &total);
  signs.progress = {done, total};
  return signs;
}

bool Interface::worked(const WorkSigns& before, const WorkSigns& after, Clock::duration waited) {
  // A read that meets a write under way is the worker reporting progress;
  // the same failed read twice is not (a worker frozen mid-write).
  if (before.progress != after.progress || (after.progress_writing && !before.progress_writing)) return true;
  if (!before.cpu || !after.cpu) return false;
  // A blocked process uses no CPU at all; one percent of the time waited
  // stays clear of the odd wake-up of an idle thread.
  return (*after.cpu - *before.cpu) * 100 >= waited;
}

// Refused before anything reaches the worker, and no reason to restart it.
bool Interface::raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                                bool (*)(unsigned int, char**, unsigned int*)) {
  if (reply == nullptr) {
    logger.log(Logging::err, "{}", "Remote call refused: no reply callback.");
    return false;
  }
  if (size > utils::kDataBufferSize || (data == nullptr && size > 0)) {
    logger.log(Logging::err, "Remote call refused: a request of {} bytes does not fit the data buffer of {} bytes.",
               size, utils::kDataBufferSize);
    return false;
  }
  return remote_call(
      size, [&](char* buffer) {
        if (size > 0) std::memcpy(buffer, data, static_cast<std::size_t>(size));
        return true;
      },
      reply);
}

bool Interface::raw_remote_call_in_place(unsigned long long size,
                                         bool (*write)(char* buffer, unsigned long long size, void* context),
                                         void* context, void (*reply)(char*)) {
  if (reply == nullptr || write == nullptr) {
    logger.log(Logging::err, "Remote call refused: no {} callback.", reply == nullptr ? "reply" : "request");
    return false;
  }
  if (size > utils::kDataBufferSize) {
    logger.log(Logging::err, "Remote call refused: a request of {} bytes does not fit the data buffer of {} bytes.",
               size, utils::kDataBufferSize);
    return false;
  }
  return remote_call(size, [&](char* buffer) { return write(buffer, size, context); }, reply);
}

bool Interface::remote_call(unsigned long long size, const RequestWriter& write, void (*reply)(char*)) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An ended worker is replaced before the request is written: a new worker
  // comes with new shared objects.
  if (worker_started_ && !process_.is_running()) launch_worker(worker_path_, show_console_);
  bool not_sent = false;
  const bool result = send_msg_get_response(size, write, reply, &not_sent);
  // A request that was never written leaves the worker as it was.
  if (!result && !not_sent) {
    logger.log(Logging::err, "{}", "Failed to get response from worker.");
    // Only a counted plug-in gets a new worker; a call without one starts none.
    if (plugin_count_ > 0) launch_worker(worker_path_, show_console_);
  }
  return result;
}

bool Interface::stop_a_worker() {
  logger.log(Logging::info, "Worker manager was informed that plugin is no longer used. Current plugin count: {} ",
             plugin_count_);
  const int before = plugin_count_--;
  // The worker serves every counted plug-in: it stays until the last one goes.
  if (before == 1) tear_down();
  return true;
}

bool Interface::plugin_stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_a_worker();
}

bool Interface::is_worker_alive() { return process_.is_running(); }

void Interface::stop_heartbeat_blocking() { stop_heartbeat_thread(); }

int Interface::get_plugin_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugin_count_;
}

bool Interface::cancel_job() {
  const auto async = std::atomic_load(&async_);
  if (!async) return false;
  async->cancell_job();
  cancel_requests_.fetch_add(1);
  return true;
}

bool Interface::get_progress(unsigned long long* done, unsigned long long* total) {
  const auto async = std::atomic_load(&async_);
  if (!async || done == nullptr || total == nullptr) return false;
  return async->get_progress(done, total);
}

void Interface::set_timings(const utils::Timings& timings) {
  std::lock_guard<std::mutex> lock(mutex_);
  timings_ = timings;
}

std::shared_ptr<utils::CommunicationElements> Interface::channel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_;
}

}  // namespace kesto::ipc_engine::worker_manager
