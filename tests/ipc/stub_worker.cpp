// Stand-in for the worker program in the IPC tests: opens the objects named on
// its command line like the real worker, runs the same job loop with idle
// shutdown, and answers (or misbehaves) as each request's command byte asks.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipc_engine/async_elements.h"
#include "ipc_engine/communication_elements.h"
#include "ipc_engine/utils.h"
#include "ipc_stub_protocol.h"

namespace {

using namespace kesto::ipc_test;
using kesto::ipc_engine::utils::AsyncElements;
using kesto::ipc_engine::utils::CommunicationElements;

// Appends one line to the report file in the folder named by the stub-directory variable. With
// that variable unset or the file not openable, it does nothing, so the stub still runs outside
// the tests.
void report(const std::string& line) {
  const char* dir = std::getenv(kStubDirVariable);
  if (!dir) return;
  const std::string path = std::string(dir) + "/" + kReportFile;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

// The report is written before _exit, so a test can tell which request ended this worker. _exit
// runs no destructors, so the shared objects are left as they are.
[[noreturn]] void die(const char* reason, int code) {
  report("died " + std::to_string(getpid()) + " " + reason);
  _exit(code);
}

// When is_job_cancelled cannot read the flag it returns false; the loop retries every millisecond
// until a read succeeds, then returns the flag read.
bool cancelled(AsyncElements& async) {
  bool flag = false;
  while (!async.is_job_cancelled(&flag)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

// The first four payload bytes are taken as a duration in host byte order. A shorter payload gives
// 0, so for example kBusy with an empty payload replies at once.
uint32_t payload_milliseconds(const char* payload, uint64_t length) {
  uint32_t milliseconds = 0;
  if (length >= sizeof(milliseconds)) std::memcpy(&milliseconds, payload, sizeof(milliseconds));
  return milliseconds;
}

// Keeps one core busy for that long, as a single long computation does.
void compute_for(uint32_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // volatile keeps the multiplications from being optimised away; the clock is read only after
  // every 10000 of them.
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64_t>(i) * 2654435761u;
  }
}

// Answers one request in place; true when the worker should end without
// signalling.
bool answer(char* buffer, AsyncElements& async) {
  const uint64_t length = payload_length(buffer);
  // A claimed length beyond what fits after the header gets no answer: the command byte stays as
  // sent and nothing past the buffer is read.
  if (length > kesto::ipc_engine::utils::kDataBufferSize - kHeaderSize) return false;
  char* payload = buffer + kHeaderSize;
  switch (buffer[0]) {
    case kEcho:
      // Each byte is inverted, so a reply equal to the request shows the stub never touched it.
      for (uint64_t i = 0; i < length; ++i) payload[i] = static_cast<char>(~static_cast<unsigned char>(payload[i]));
      buffer[0] = kReplied;
      return false;
    case kPass:
      buffer[0] = kReplied;
      return false;
    case kHang:
      report("hang " + std::to_string(getpid()));
      // Never returns; only a signal from outside ends this worker.
      for (;;) pause();
    case kDieHoldingMutex:
      die("holding-mutex", 3);
    case kDieMidReply:
      // The reply is marked done but only the first half is inverted. Returning true makes main
      // die before signalling, so the host finds a half-written reply.
      buffer[0] = kReplied;
      for (uint64_t i = 0; i < length / 2; ++i) payload[i] = static_cast<char>(~static_cast<unsigned char>(payload[i]));
      return true;
    case kBusy:
      compute_for(payload_milliseconds(payload, length));
      buffer[0] = kReplied;
      return false;
    case kSteps: {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(payload_milliseconds(payload, length));
      uint32_t step = 0;
      while (std::chrono::steady_clock::now() < end) {
        // Progress has total 0 and advances every 20 ms until the duration ends.
        async.set_progress(++step, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      buffer[0] = kReplied;
      return false;
    }
    case kBusyThenHang:
      compute_for(payload_milliseconds(payload, length));
      report("hang " + std::to_string(getpid()));
      for (;;) pause();
    case kCancellable: {
      uint32_t step = 1;
      for (; step <= kCancellableSteps; ++step) {
        // Progress is published before each cancel poll. A cancel seen at step 5 sends back
        // kCancelled and 5. A run with no cancel ends with step one past kCancellableSteps and
        // sends kNotCancelled.
        async.set_progress(step, kCancellableSteps);
        if (cancelled(async)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      buffer[0] = step <= kCancellableSteps ? kCancelled : kNotCancelled;
      std::memcpy(payload, &step, sizeof(step));
      const uint64_t reply_length = sizeof(step);
      // The reply length goes into the eight header bytes after the command byte.
      std::memcpy(buffer + 1, &reply_length, sizeof(reply_length));
      return false;
    }
    default:
      // Unknown commands leave the buffer unchanged, and processing is still signalled as
      // finished.
      return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> names(argv, argv + argc);
  // The manager's command line, exactly: path, data buffer, control block,
  // two placeholders, async block, empty argument.
  if (argc != 7 || names[0].empty() || names[0][0] != '/' || names[3] != "dummy name" || names[4] != "dummy name" ||
      !names[6].empty()) {
    // Any other command line is refused with status 1, before any shared object is opened.
    report("refused " + std::to_string(getpid()) + " command line of " + std::to_string(argc) + " arguments");
    return 1;
  }
  // The first five arguments, including the two placeholders, name the channel; the async block
  // takes the last two.
  auto channel = CommunicationElements::create_from_command_line_arguments({names.begin(), names.begin() + 5});
  if (!channel) return 1;
  auto async = AsyncElements::create_from_command_line_arguments({names[5], names[6]});
  if (!async) return 1;
  report("start " + std::to_string(getpid()) + " " + names[1] + " " + names[2] + " " + names[5]);

  const char* mode = std::getenv(kStubModeVariable);
  // The "exit" mode ends right after the objects are opened, without entering the job loop.
  if (mode && std::string(mode) == "exit") {
    report("exit " + std::to_string(getpid()) + " 0 at-once");
    return 0;
  }

  const auto timings = kesto::ipc_engine::utils::Timings::from_environment();
  std::chrono::milliseconds idle{0};
  // With job_wait 200 ms and idle_limit 1000 ms, five empty waits with no heartbeat end the loop.
  while (idle < timings.idle_limit) {
    (*async)->reset_cancellation();
    if ((*channel)->wait_for_job(timings.job_wait)) {
      bool end_unsignalled = false;
      (*channel)->operate_on_buffer([&](char* buffer) {
        end_unsignalled = answer(buffer, **async);
        return true;
      });
      // Dying here skips signal_processing_finished, so the host is never told a reply is ready.
      if (end_unsignalled) die("mid-reply", 4);
      (*channel)->signal_processing_finished();
    } else {
      // A heartbeat seen since the last check sets the idle time back to zero.
      idle = (*async)->host_heartbeat_happened() ? std::chrono::milliseconds(0) : idle + timings.job_wait;
    }
  }
  report("exit " + std::to_string(getpid()) + " 0 idle");
  return 0;
}
