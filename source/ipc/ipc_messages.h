// The two messages of a remote evaluation (a request from the host's
// evaluator, a reply from the worker), their raw-memory record, and the
// checked reading of both. Shared by both engine builds.
#pragma once

#include <cstdint>
#include <memory>

#include <flatbuffers/flatbuffers.h>

#include "ipc/ipc_messages_generated.h"
#include "ml_core/raw_memory.h"

namespace kesto::ipc {

// Size of the shared data buffer that carries every message; no message,
// request or reply, may be larger.
inline constexpr unsigned long long kMessageBufferSize = 100'000'000;

// Reply states besides the echoed fetch status.
inline constexpr int8_t kReplyDone = 0;
inline constexpr int8_t kReplyError = 1;
inline constexpr int8_t kReplyCancelled = 2;
inline constexpr int8_t kReplyMissingMemory = 3;

// Writes `memory` (not null) as a flat_memory table into `builder`. Memory
// that is not on the CPU is written without its bytes, with an error line.
flatbuffers::Offset<flat_memory> pack_flat_memory(flatbuffers::FlatBufferBuilder& builder,
                                                  const std::shared_ptr<RawMemoryObject>& memory, uint32_t id);

// A raw memory object that owns a copy of the record's bytes. Empty, with an
// error line, when the record is not CPU memory, has no hash, describes an
// impossible block, or its bytes are not exactly the block's size.
// With `copy` false the object refers to the record's bytes instead, and
// must not outlive the record.
std::shared_ptr<RawMemoryObject> unpack_flat_memory(const flat_memoryT& record, bool copy = true);

// Bytes of a memory record left where they are in a message's buffer.
struct MemoryBytes {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
};

// As unpack_flat_memory, for a record whose bytes are `bytes` (its own
// `data` is not looked at).
std::shared_ptr<RawMemoryObject> unpack_flat_memory(const flat_memoryT& record, MemoryBytes bytes, bool copy);

// Verifies the message at the start of `buffer`, of which at most `capacity`
// bytes may be read, and unpacks it into a fresh object (fields a message
// lacks read as their defaults, never as a previous message's). Null, with an
// error line, when the bytes are no well-formed message of that kind.
std::unique_ptr<computation_requestT> read_request(const char* buffer, unsigned long long capacity);
std::unique_ptr<computation_replyT> read_reply(const char* buffer, unsigned long long capacity);
// The same, without copying the memory record's bytes: the record's `data`
// stays empty and `bytes` points at them in the buffer (valid while it is).
// Large images cross without the copy into the native vector.
std::unique_ptr<computation_requestT> read_request_in_place(const char* buffer, unsigned long long capacity,
                                                            MemoryBytes* bytes);
std::unique_ptr<computation_replyT> read_reply_in_place(const char* buffer, unsigned long long capacity,
                                                        MemoryBytes* bytes);

}  // namespace kesto::ipc
