// The worker and the host read messages from shared memory the other side
// wrote: any bytes must be refused or read safely, and any memory record
// read must be refused or copied within its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ipc/ipc_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Messages start 8-byte aligned at the start of the data buffer.
  std::vector<uint64_t> words(size / 8 + 1, 0);
  std::memcpy(words.data(), data, size);
  const char* buffer = reinterpret_cast<const char*>(words.data());
  if (auto request = kesto::ipc::read_request(buffer, size)) {
    if (request->memory) kesto::ipc::unpack_flat_memory(*request->memory);
  }
  if (auto reply = kesto::ipc::read_reply(buffer, size)) {
    if (reply->memory) kesto::ipc::unpack_flat_memory(*reply->memory);
  }
  kesto::ipc::MemoryBytes bytes;
  if (auto request = kesto::ipc::read_request_in_place(buffer, size, &bytes)) {
    if (request->memory) kesto::ipc::unpack_flat_memory(*request->memory, bytes, true);
  }
  if (auto reply = kesto::ipc::read_reply_in_place(buffer, size, &bytes)) {
    if (reply->memory) kesto::ipc::unpack_flat_memory(*reply->memory, bytes, true);
  }
  return 0;
}
