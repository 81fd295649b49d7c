#include "ipc_engine/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "logsink/logger.h"

namespace kesto::ipc_engine::utils {
namespace {

using Logging::logger;

// Non-blocking wait: 0 while the child runs, else it is gone (reaped now, or
// not ours to wait for any more).
pid_t poll_child(pid_t id) {
  pid_t rc;
  do {
    int status = 0;
    rc = waitpid(id, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool Process::start_process(std::string path, std::vector<std::string> args, bool show_console) {
  if (path.empty() || path.front() != '/') {
    logger.log(Logging::err, "Could not create a process with a command: {}", path);
    return false;
  }
  // Everything the child needs is built before fork: between fork and exec the
  // child of a threaded host may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(path.data());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::lock_guard<std::mutex> lock(mutex_);
  const pid_t child = fork();
  if (child < 0) {
    logger.log(Logging::err, "Could not create a process with a command: {}", path);
    return false;
  }
  if (child == 0) {
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  process_id_ = child;
  logger.log(Logging::info, "{}", "Created child process");
  return true;
}

bool Process::is_running() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (process_id_ <= 0) return false;
  if (poll_child(process_id_) == 0) {
    logger.log(Logging::info, "{}", "The worker process is already running.");
    return true;
  }
  process_id_ = 0;
  return false;
}

bool Process::terminate_process() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (process_id_ <= 0) return true;
  if (poll_child(process_id_) == 0) {
    logger.log(Logging::info, "{}", "The worker process is already running.");
    logger.log(Logging::info, "{}", "Going to terminate process for plugin.");
    kill(process_id_, SIGKILL);
    int status = 0;
    while (waitpid(process_id_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  process_id_ = 0;
  return true;
}

int Process::id() {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_id_;
}

}  // namespace kesto::ipc_engine::utils
