// What the IPC tests and their stub worker agree on: the request layout, the
// commands, and the report file the stub appends to in the test's folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::ipc_test {

// The test's own folder; the stub appends its report there.
inline constexpr const char* kStubDirVariable = "KESTO_STUB_DIR";
// Start-up behaviour: "serve" (default) or "exit" (ends right after opening).
inline constexpr const char* kStubModeVariable = "KESTO_STUB_MODE";
inline constexpr const char* kReportFile = "workers.log";

// A request: command byte, 64-bit payload length, payload. The reply keeps
// the layout with a reply byte in place of the command.
inline constexpr std::size_t kHeaderSize = 9;

enum Command : char {
  kEcho = 'E',             // reply 'R' with every payload byte inverted
  kPass = 'P',             // reply 'R', payload left as it is
  kHang = 'H',             // never answers (holds the memory mutex)
  kDieHoldingMutex = 'D',  // ends while holding the memory mutex
  kDieMidReply = 'M',      // writes half a reply, releases the buffer, ends unsignalled
  kCancellable = 'C',      // reports progress until cancelled
  // Long jobs: the payload is a 32-bit count of milliseconds.
  kBusy = 'B',             // computes that long without reporting progress, then replies 'R'
  kSteps = 'S',            // sleeps that long, reporting progress every 20 ms, then replies 'R'
  kBusyThenHang = 'X',     // computes that long, then never answers
};
inline constexpr char kReplied = 'R';
inline constexpr char kCancelled = 'c';
inline constexpr char kNotCancelled = 'n';
// Progress steps of a cancellable job, one per millisecond.
inline constexpr uint32_t kCancellableSteps = 3000;

inline std::vector<char> make_request(char command, std::string_view payload) {
  std::vector<char> request(kHeaderSize + payload.size());
  request[0] = command;
  const uint64_t length = payload.size();
  std::memcpy(request.data() + 1, &length, sizeof(length));
  if (!payload.empty()) std::memcpy(request.data() + kHeaderSize, payload.data(), payload.size());
  return request;
}

inline std::string milliseconds_payload(uint32_t milliseconds) {
  return std::string(reinterpret_cast<const char*>(&milliseconds), sizeof(milliseconds));
}

inline uint64_t payload_length(const char* buffer) {
  uint64_t length = 0;
  std::memcpy(&length, buffer + 1, sizeof(length));
  return length;
}

inline std::string inverted(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
  return out;
}

}  // namespace kesto::ipc_test
