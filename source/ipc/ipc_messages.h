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

// Builder memory from the platform's block pool: a large message reuses the
// pages of the one before instead of having the kernel supply fresh ones.
class BlockAllocator final : public flatbuffers::Allocator {
 public:
  uint8_t* allocate(std::size_t size) override;
  void deallocate(uint8_t* p, std::size_t size) override;
};

// A fixed region (the data buffer) that a builder builds its message in, so
// that the message needs no copy into it. The builder must be made with the
// region's size as its initial size; it never grows (std::length_error when
// the message does not fit). The finished message lies at the region's end;
// point_root_from_start makes it readable from the region's start.
class RegionAllocator final : public flatbuffers::Allocator {
 public:
  RegionAllocator(char* region, std::size_t size) : region_(reinterpret_cast<uint8_t*>(region)), size_(size) {}
  uint8_t* allocate(std::size_t size) override;
  void deallocate(uint8_t*, std::size_t) override {}
  uint8_t* reallocate_downward(uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t) override;

 private:
  uint8_t* region_;
  std::size_t size_;
};

// After `builder` finished a message with a RegionAllocator over `region`:
// the region's first four bytes become the offset of the message's root
// from the region's start, so a reader at the start finds the same tables
// (every offset inside the message is relative, and alignments hold as the
// region's end is aligned). The bytes in between are not read.
void point_root_from_start(char* region, const flatbuffers::FlatBufferBuilder& builder);

// A builder that can leave a string's bytes for the caller to write where
// they will stay, so that a large graph is serialised straight into its
// message.
class StringBuilder final : public flatbuffers::FlatBufferBuilder {
 public:
  using flatbuffers::FlatBufferBuilder::FlatBufferBuilder;
  // A string of `length` bytes laid out as CreateString lays it out; its
  // bytes are to be written at `*bytes` before the buffer is used.
  flatbuffers::Offset<flatbuffers::String> CreateUninitializedString(std::size_t length, char** bytes) {
    NotNested();
    PreAlign<flatbuffers::uoffset_t>(length + 1);
    buf_.fill(1);
    *bytes = reinterpret_cast<char*>(buf_.make_space(length));
    PushElement(static_cast<flatbuffers::uoffset_t>(length));
    return flatbuffers::Offset<flatbuffers::String>(GetSize());
  }
};

// Room to ask of a region for a message that carries `payload` bytes of
// memory or graph: the payload, the tables around it and the builder's
// working space.
std::size_t region_room_for(std::size_t payload);

// Writes `memory` (not null) as a flat_memory table into `builder`. Memory
// that is not on the CPU is written without its bytes, with an error line.
// `copy` (memcpy when not given) copies the bytes in: each side of the
// channel has its fastest way for a large block.
using ByteCopy = void (*)(void* to, const void* from, std::size_t length);
flatbuffers::Offset<flat_memory> pack_flat_memory(flatbuffers::FlatBufferBuilder& builder,
                                                  const std::shared_ptr<RawMemoryObject>& memory, uint32_t id,
                                                  ByteCopy copy = nullptr);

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
// With `graph` given, the request's graph is left in the buffer too (the
// native graph string stays empty) and `graph` points at its bytes.
std::unique_ptr<computation_requestT> read_request_in_place(const char* buffer, unsigned long long capacity,
                                                            MemoryBytes* bytes, MemoryBytes* graph = nullptr);
std::unique_ptr<computation_replyT> read_reply_in_place(const char* buffer, unsigned long long capacity,
                                                        MemoryBytes* bytes);

}  // namespace kesto::ipc
