// Handle of the worker's child process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kesto::ipc_engine::utils {

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the executable at the absolute `path` with `path` and `args` as its
  // arguments. True when the child runs the program; false, with the path in
  // the log and no child left, when the program cannot be run (missing, not
  // executable, not a program).
  bool start_process(std::string path, std::vector<std::string> args, bool show_console);
  // Whether the child still runs; an ended child is reaped here.
  bool is_running();
  // Ends the child, if it still runs (SIGTERM, then SIGKILL after a grace
  // time), and reaps it. Always true.
  bool terminate_process();
  // The child's id; 0 when none was started or it has been reaped.
  int id();

 private:
  // Serialises waitpid and kill, so an id reaped on one thread is never
  // signalled from another.
  std::mutex mutex_;
  int process_id_ = 0;
};

}  // namespace kesto::ipc_engine::utils
