// The hand-over between the worker program and the engine: the worker
// finds a request at the start of its data buffer and lets the response
// logic answer it in place.
#pragma once

#include <functional>

namespace kesto::ipc_engine::worker {

// Owned through a shared pointer made from the concrete class, hence no
// virtual destructor.
class ResponseLogic {
 public:
  // Reads the request at `buffer` and writes the reply over it.
  virtual bool get_message_put_reply(char* buffer) = 0;

  // Whether a consistent reading of the host's cancel flag could be made;
  // when it could, the flag is stored through the pointer.
  std::function<bool(bool*)> job_cancel_query = [](bool* cancelled) {
    *cancelled = false;
    return true;
  };
  // Nodes done and nodes in all.
  std::function<void(unsigned long long, unsigned long long)> progress_report = [](unsigned long long,
                                                                                  unsigned long long) {};
  // Clears the host's cancel request; called when a new graph arrives, so a
  // request meant for an earlier evaluation cannot stop this one.
  std::function<void()> cancel_reset = [] {};
  // Makes sure `size` bytes at `buffer` can be written (the data buffer's
  // pages may be short on a small shared-memory file system); false when
  // they cannot.
  std::function<bool(char*, unsigned long long)> reserve_reply = [](char*, unsigned long long) { return true; };

 protected:
  ~ResponseLogic() = default;
};

}  // namespace kesto::ipc_engine::worker
