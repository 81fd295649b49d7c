// Host-side manager of the worker process: counts the plug-ins that asked for
// a worker, creates the channel and the async block, starts the worker with
// their names on its command line, keeps its heartbeat going, carries remote
// calls with bounded waits and restarts the worker when it ended or a call
// failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ipc_engine/async_elements.h"
#include "ipc_engine/communication_elements.h"
#include "ipc_engine/process.h"
#include "ipc_engine/utils.h"

namespace kesto::ipc_engine::worker_manager {

class Interface {
 public:
  // Timings from $KESTO_IPC_TEST_TIMINGS, else the product's.
  Interface();
  // Stops and joins the heartbeat thread; leaves the worker to shut itself
  // down once the heartbeat stops.
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  bool plugin_started(const char* path, bool show_console);
  // Caller holds the manager mutex.
  bool start_a_worker(const char* path, bool show_console);
  // Fills the first `size` bytes of the data buffer with a request; false
  // when it could not.
  using RequestWriter = std::function<bool(char* buffer)>;

  // Caller holds the manager mutex.
  bool send_msg_get_response(const char* data, unsigned long long size, void (*reply)(char*));
  // Caller holds the manager mutex. `*not_sent` tells a writer that refused
  // (nothing reached the worker) from a call that failed.
  bool send_msg_get_response(unsigned long long size, const RequestWriter& write, void (*reply)(char*),
                             bool* not_sent);
  bool raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                       bool (*unused)(unsigned int, char**, unsigned int*));
  // As raw_remote_call, but the request is not copied: `write` builds it in
  // the first `size` bytes of the data buffer (pages reserved, under the
  // memory mutex). When `write` answers false nothing is sent and the worker
  // is left as it is.
  bool raw_remote_call_in_place(unsigned long long size, bool (*write)(char* buffer, unsigned long long size, void* context),
                                void* context, void (*reply)(char*));
  // Caller holds the manager mutex.
  bool stop_a_worker();
  bool plugin_stopped();
  bool is_worker_alive();
  void stop_heartbeat_blocking();
  int get_plugin_count();
  // False when there is no async block (no worker started).
  bool cancel_job();
  bool get_progress(unsigned long long* done, unsigned long long* total);

  // Replaces the timings used by later calls; tests shorten them.
  void set_timings(const utils::Timings& timings);
  // The current channel, empty when none exists.
  std::shared_ptr<utils::CommunicationElements> channel();

 private:
  // The road both remote calls share once their arguments were checked:
  // takes the manager mutex for the whole call.
  bool remote_call(unsigned long long size, const RequestWriter& write, void (*reply)(char*));
  // Caller holds the manager mutex. Kills and reaps any previous worker, then
  // starts one on fresh objects with its own heartbeat thread.
  bool launch_worker(const std::string& path, bool show_console);
  // Caller holds the manager mutex. Kills the worker and drops the objects.
  void tear_down();
  void start_heartbeat(std::shared_ptr<utils::AsyncElements> async);
  void stop_heartbeat_thread();
  void heartbeat_loop(std::shared_ptr<utils::AsyncElements> async, std::chrono::milliseconds period);

  // What the host sees of a worker at work: the CPU time it has used and the
  // progress it last reported.
  struct WorkSigns {
    std::optional<std::chrono::nanoseconds> cpu;
    bool progress_writing = false;
    std::pair<unsigned long long, unsigned long long> progress{0, 0};
  };
  // Caller holds the manager mutex. True when the reply arrived in time.
  bool wait_for_reply();
  WorkSigns work_signs();
  static bool worked(const WorkSigns& before, const WorkSigns& after, std::chrono::steady_clock::duration waited);

  std::atomic<bool> stop_flag_{false};
  std::shared_ptr<utils::CommunicationElements> channel_;
  // Read without the manager mutex by cancel_job and get_progress, so it is
  // only loaded and stored atomically.
  std::shared_ptr<utils::AsyncElements> async_;
  utils::Process process_;
  std::mutex mutex_;
  bool worker_started_ = false;
  int plugin_count_ = 0;
  std::thread heartbeat_thread_;
  std::string worker_path_;
  bool show_console_ = false;

  // Guards the heartbeat thread object and wakes the thread when it must end.
  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_wakeup_;
  utils::Timings timings_;
  // Counts cancel requests, so a call can tell that one came while it waits.
  std::atomic<unsigned> cancel_requests_{0};
};

}  // namespace kesto::ipc_engine::worker_manager
