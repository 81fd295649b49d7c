#include "ipc_engine/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include "logsink/logger.h"

namespace kesto::ipc_engine::utils {
namespace {

using Logging::logger;

// How long a worker asked to end may take before it is killed.
constexpr std::chrono::milliseconds kTerminateGrace{2000};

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

  // The child reports a failed execv through this pipe; a successful one
  // closes it (close-on-exec), so the parent reads end-of-file.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    logger.log(Logging::err, "Could not create a process with a command: {}", path);
    return false;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    logger.log(Logging::err, "Could not create a process with a command: {}", path);
    return false;
  }
  if (child == 0) {
    close(report[0]);
    execv(path.c_str(), argv.data());
    const int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof(error));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(report[0], &exec_error, sizeof(exec_error));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    // The program could not be run: the child has ended, and no worker runs.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    logger.log(Logging::err, "Could not create a process with a command: {}", path);
    logger.log(Logging::err, "The worker program {} cannot be run: {}", path, std::strerror(exec_error));
    return false;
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
    // Asked first, so the worker can take its empty log file along; one that
    // does not end within the grace time is killed.
    kill(process_id_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    pid_t ended = 0;
    while ((ended = poll_child(process_id_)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended == 0) {
      kill(process_id_, SIGKILL);
      int status = 0;
      while (waitpid(process_id_, &status, 0) < 0 && errno == EINTR) {
      }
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
