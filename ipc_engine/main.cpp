// The worker program: evaluates the graphs a host sends through the
// shared-memory objects named on its command line.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "ipc/worker/computation_graph_response_logic.h"
#include "ipc_engine/worker.h"
#include "logsink/logger.h"
#include "models/kesto_world.h"

namespace {

// Whether a line at warning level or above reached the log. Read in the
// signal handler, so it must be lock-free.
std::atomic<bool> log_has_warnings{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The log file's path, for the signal handler (no allocation there).
char log_file[4096] = {};

class WarningSeen final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::warn) log_has_warnings.store(true);
  }
  void flush_() override {}
};

// A log that holds nothing worth reading goes with the run.
void remove_quiet_log() {
  if (!log_has_warnings.load() && log_file[0] != '\0') unlink(log_file);
}

// The host ends the worker with SIGTERM when it no longer needs it (and
// SIGKILL if that does not work): end at once, as SIGKILL would, but take an
// empty log along.
void on_terminate(int) {
  remove_quiet_log();
  _exit(0);
}

// Sends what the worker writes to standard error (the engine's progress
// texts, a failure the runtime reports on its way out) to its log file
// instead of the host's console. Without a log file it is dropped.
void redirect_standard_error(const std::filesystem::path& log_path) {
  int target = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (target < 0) target = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target < 0) return;
  dup2(target, STDERR_FILENO);
  close(target);
}

// Every request brings blocks as large as its images (the graph, its
// parameters, the pixels, the tensors), each freed before the next request.
// Served by mmap, each would come back as fresh pages to fault in and zero on
// every call; kept in the heap, the next request reuses them warm. The worker
// is a process of its own, so this touches no host.
void keep_large_blocks() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace

int main(int argc, char** argv) {
  keep_large_blocks();
  kesto::workload_management::KestoWorld world;
  int exit_code = 1;
  {
    std::error_code ignored;
    const auto log_path = std::filesystem::temp_directory_path(ignored) / "kesto-logs" /
                          (kesto::ipc_engine::worker::random_string(16) + ".txt");
    if (log_path.native().size() < sizeof(log_file)) std::strcpy(log_file, log_path.c_str());
    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);

    kesto::Logging::logger.InitFileLogger(log_path, KESTO_VERSION_MAJOR, KESTO_VERSION_MINOR, KESTO_VERSION_PATCH);
    kesto::Logging::logger.setLoggingLevel(3);
    auto warnings = std::make_shared<spdlog::logger>("kesto-warnings", std::make_shared<WarningSeen>());
    warnings->set_level(spdlog::level::warn);
    kesto::Logging::logger.addLogger(warnings);
    redirect_standard_error(log_path);

    auto logic = std::shared_ptr<kesto::ipc::worker::ComputationGraphResponseLogic>(
        new kesto::ipc::worker::ComputationGraphResponseLogic());
    kesto::ipc_engine::worker::Worker worker(logic);
    if (!worker.startup(argc, argv)) {
      kesto::Logging::logger.log(kesto::Logging::err, "{}", "Failed connecting to communication elements.");
    } else {
      exit_code = worker.main_loop();
    }
  }
  remove_quiet_log();
  return exit_code;
}
