// The worker program's job loop: opens the objects named on its command
// line, hands each request to the response logic, signals the host, and
// ends once the host's heartbeat has stopped for the idle limit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipc/response_logic.h"
#include "ipc_engine/async_elements.h"
#include "ipc_engine/communication_elements.h"
#include "ipc_engine/utils.h"

namespace kesto::ipc_engine::worker {

// All arguments, argument 0 included; empty when argc is 0 or less.
std::vector<std::string> get_object_names(int argc, char** argv);

// n characters drawn uniformly from the 62 letters and digits.
std::string random_string(unsigned long n);

class Worker {
 public:
  explicit Worker(std::shared_ptr<ResponseLogic> response_logic,
                  utils::Timings timings = utils::Timings::from_environment());
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Opens the channel and the async block and wires the response logic to
  // the async block. False for a command line other than the manager's
  // seven arguments or objects that cannot be opened.
  bool startup(int argc, char** argv);
  // Processes jobs until the idle shutdown (0), or until the data buffer
  // cannot be reached (1: the host then restarts the worker).
  int main_loop();
  // Runs the response logic on the data buffer and signals the host. False
  // when the buffer could not be reached or no reply could be written (the
  // host is not signalled then), or when the signal failed.
  bool process_a_job();

 private:
  std::shared_ptr<ResponseLogic> response_logic;
  std::shared_ptr<utils::CommunicationElements> channel;
  std::shared_ptr<utils::AsyncElements> async;
  int idle_seconds = 0;
  bool job_unanswerable = false;
  utils::Timings timings;
};

}  // namespace kesto::ipc_engine::worker
