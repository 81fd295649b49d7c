/*
 * Builds and reads the FlatBuffers messages exchanged with the worker: requests carry a graph
 * string, a memory record and a state, and replies carry a state, missing ids and a memory record.
 * Each incoming buffer passes checked_root before any field is read. The verifier runs first, then
 * an 8-byte alignment check on the 64-bit fields that are read in place. read_request and
 * read_reply copy the whole message into object form. The in_place readers copy only the small
 * fields and return pointers into the buffer for the large byte runs, which are valid only while
 * that buffer lives. pack_flat_memory and unpack_flat_memory convert between RawMemoryObject and
 * the flat_memory record. The two allocators let a builder write either into platform blocks or
 * into one fixed region.
 */
#include "ipc/ipc_messages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logsink/logger.h"
#include "platform/memory.h"

namespace kesto::ipc {

namespace {
using Logging::logger;

// FlatBuffers offsets are 32-bit: larger buffers are no message of ours.
constexpr unsigned long long kMaxReadable = 0x7FFFFFFFull;

template <class Table>
const Table* verified_root(const char* buffer, unsigned long long capacity, const char* what) {
  // A buffer shorter than one offset cannot even hold the root offset.
  if (buffer == nullptr || capacity < sizeof(flatbuffers::uoffset_t)) {
    logger.log(Logging::err, "refused {}: no bytes to read", what);
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  // Larger capacities are verified over their first kMaxReadable bytes only; for example, a 3 GiB
  // capacity is checked over 2 GiB minus one byte.
  flatbuffers::Verifier verifier(bytes, static_cast<std::size_t>(std::min(capacity, kMaxReadable)));
  // nullptr asks the verifier not to compare a file identifier.
  if (!verifier.VerifyBuffer<Table>(nullptr)) {
    logger.log(Logging::err, "refused {}: the bytes are not a well-formed message", what);
    return nullptr;
  }
  return flatbuffers::GetRoot<Table>(bytes);
}

// The verifier checks where vectors and structs start only against 4-byte
// alignment; 64-bit elements are read in place and need 8.
bool aligned(const void* address) { return reinterpret_cast<uintptr_t>(address) % 8 == 0; }

// An empty vector has no element to read.
template <class T>
bool aligned_elements(const flatbuffers::Vector<T>* vector) {
  return !vector || vector->size() == 0 || aligned(vector->data());
}

bool aligned_fields(const flat_memory* memory) {
  if (!memory) return true;
  if (!aligned_elements(memory->memory_sizes())) return false;
  // The hash is a struct of four 64-bit values stored inline in the table, so its own address must
  // also be 8-aligned.
  return !memory->hash() || aligned(memory->hash());
}

// The graph is a string and needs no 8-byte alignment, so only the memory record is checked.
bool aligned_fields(const computation_request* request) { return aligned_fields(request->memory()); }

bool aligned_fields(const computation_reply* reply) {
  if (!aligned_elements(reply->missing_ids())) return false;
  return aligned_fields(reply->memory());
}

template <class Table>
const Table* checked_root(const char* buffer, unsigned long long capacity, const char* what) {
  const Table* root = verified_root<Table>(buffer, capacity, what);
  // Alignment is checked only after verification succeeds, because the field accessors it uses
  // assume a verified buffer.
  if (root && !aligned_fields(root)) {
    logger.log(Logging::err, "refused {}: misaligned 64-bit fields", what);
    return nullptr;
  }
  return root;
}
}  // namespace

uint8_t* BlockAllocator::allocate(std::size_t size) {
  return static_cast<uint8_t*>(platform::allocate_block(size));
}

void BlockAllocator::deallocate(uint8_t* p, std::size_t) { platform::release_block(p); }

uint8_t* RegionAllocator::allocate(std::size_t size) {
  // The start of the region is handed out whatever size is asked, as long as it fits. The builder
  // then fills that space from its end downward.
  if (size > size_) throw std::length_error("the message does not fit its region");
  return region_;
}

uint8_t* RegionAllocator::reallocate_downward(uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t) {
  // Growth is refused, so a message must fit the room chosen up front; the exception ends the
  // build.
  throw std::length_error("the message does not fit its region");
}

void point_root_from_start(char* region, const flatbuffers::FlatBufferBuilder& builder) {
  const uint8_t* message = builder.GetBufferPointer();
  // The builder writes back to front, so the finished message can begin after the region's start;
  // gap counts the unused leading bytes.
  const auto gap = static_cast<flatbuffers::uoffset_t>(message - reinterpret_cast<const uint8_t*>(region));
  if (gap == 0) return;
  const auto root = flatbuffers::ReadScalar<flatbuffers::uoffset_t>(message);
  // Root offsets count from their own position. With a gap of 24 and a root offset of 16, the
  // region's first four bytes become 40, which points at region + 40 = message + 16, the same
  // root.
  flatbuffers::WriteScalar<flatbuffers::uoffset_t>(region, gap + root);
}

std::size_t region_room_for(std::size_t payload) {
  constexpr std::size_t kTables = 4096;
  // Adds 4096 bytes for the tables around the payload and rounds up to a multiple of 8: a payload
  // of 1000 gives (1000 + 4096 + 7) & ~7 = 5096.
  return (payload + kTables + 7) & ~std::size_t{7};
}

flatbuffers::Offset<flat_memory> pack_flat_memory(flatbuffers::FlatBufferBuilder& builder,
                                                  const std::shared_ptr<RawMemoryObject>& memory, uint32_t id,
                                                  ByteCopy copy) {
  const ml_core::KestoHash hash = memory->get_hash();
  const flat_hash flat(static_cast<int64_t>(hash.h0), static_cast<int64_t>(hash.h1), static_cast<int64_t>(hash.h2),
                       static_cast<int64_t>(hash.h3));
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> data;
  // Only CPU memory has its bytes packed. For any other device the data field is left out, while
  // the sizes, metadata and hash are still written.
  if (memory->get_device() != ml_core::CPU) {
    logger.log(Logging::err, "cannot create flat memory from device {}", static_cast<int>(memory->get_device()));
  } else {
    const auto length = static_cast<std::size_t>(memory->get_memory_size());
    uint8_t* bytes = nullptr;
    // Reserves the vector inside the builder and returns where its bytes go, so the payload is
    // written straight into the message.
    data = builder.CreateUninitializedVector(length, &bytes);
    // A caller-supplied copy routine takes precedence over memcpy, and an empty block skips both.
    if (length > 0 && copy) {
      copy(bytes, memory->get_data_ptr(), length);
    } else if (length > 0) {
      std::memcpy(bytes, memory->get_data_ptr(), length);
    }
  }
  const std::vector<int64_t> sizes = memory->get_memory_sizes();
  const auto memory_sizes = builder.CreateVector(sizes);
  return Createflat_memory(builder, id, data, memory_sizes, static_cast<int8_t>(memory->get_order()),
                           static_cast<int8_t>(memory->get_color_format()), static_cast<int8_t>(memory->get_type()),
                           static_cast<int8_t>(memory->get_value_range()), static_cast<int8_t>(memory->get_device()),
                           0, &flat);
}

std::shared_ptr<RawMemoryObject> unpack_flat_memory(const flat_memoryT& record, bool copy) {
  // The record's own data vector serves as the bytes.
  return unpack_flat_memory(record, MemoryBytes{record.data.data(), record.data.size()}, copy);
}

std::shared_ptr<RawMemoryObject> unpack_flat_memory(const flat_memoryT& record, MemoryBytes bytes, bool copy) {
  // Only device 0 is accepted, and the object is always built as CPU memory.
  if (record.device != 0) {
    logger.log(Logging::err, "{}", "cannot unpack serialized mem");
    return nullptr;
  }
  if (!record.hash) {
    logger.log(Logging::err, "{}", "refused flat memory without a hash");
    return nullptr;
  }
  ml_core::KestoHash hash;
  hash.h0 = static_cast<uint64_t>(record.hash->h0());
  hash.h1 = static_cast<uint64_t>(record.hash->h1());
  hash.h2 = static_cast<uint64_t>(record.hash->h2());
  hash.h3 = static_cast<uint64_t>(record.hash->h3());
  // An exception from building the metadata or the object out of the record's values becomes a
  // logged refusal and a null result.
  try {
    RawMemoryMetadata metadata(static_cast<ml_core::OrderEnum>(record.order),
                               static_cast<ml_core::DataTypeEnum>(record.type),
                               static_cast<ml_core::ColorFormatEnum>(record.color_format),
                               static_cast<ml_core::ValueRangeEnum>(record.value_range), record.memory_sizes, hash,
                               ml_core::CPU);
    // The bytes present must be exactly the block the sizes describe: the
    // object copies that many bytes out of them.
    const int64_t needed = metadata.get_memory_size();
    // A negative size turns into a huge unsigned value and never matches. A block of 64 bytes with
    // 60 or 68 bytes present is refused.
    if (static_cast<uint64_t>(needed) != static_cast<uint64_t>(bytes.size)) {
      logger.log(Logging::err, "refused flat memory of {} bytes for a block of {} bytes", bytes.size, needed);
      return nullptr;
    }
    return std::make_shared<RawMemoryObject>(const_cast<uint8_t*>(bytes.data), std::move(metadata), copy);
  } catch (const std::exception& failure) {
    logger.log(Logging::err, "refused flat memory: {}", failure.what());
    return nullptr;
  }
}

std::unique_ptr<computation_requestT> read_request(const char* buffer, unsigned long long capacity) {
  const auto* root = checked_root<computation_request>(buffer, capacity, "request");
  if (!root) return nullptr;
  auto request = std::make_unique<computation_requestT>();
  // The object API copies every field, the graph and memory bytes included, so the result no
  // longer depends on the buffer.
  root->UnPackTo(request.get());
  return request;
}

std::unique_ptr<computation_replyT> read_reply(const char* buffer, unsigned long long capacity) {
  const auto* root = checked_root<computation_reply>(buffer, capacity, "reply");
  if (!root) return nullptr;
  auto reply = std::make_unique<computation_replyT>();
  root->UnPackTo(reply.get());
  return reply;
}

namespace {
// UnPackTo without the bytes.
std::unique_ptr<flat_memoryT> unpack_in_place(const flat_memory* table, MemoryBytes* bytes) {
  // Copies every field except data, which is returned through *bytes. When the table has no data,
  // *bytes keeps the value the caller set.
  auto record = std::make_unique<flat_memoryT>();
  record->id = table->id();
  if (const auto* sizes = table->memory_sizes()) record->memory_sizes.assign(sizes->begin(), sizes->end());
  record->order = table->order();
  record->color_format = table->color_format();
  record->type = table->type();
  record->value_range = table->value_range();
  record->device = table->device();
  if (const auto* reserved = table->reserved()) record->reserved.assign(reserved->begin(), reserved->end());
  if (const auto* hash = table->hash()) record->hash = std::make_unique<flat_hash>(*hash);
  // These bytes point into the message, so they are valid only while the caller's buffer lives.
  if (const auto* data = table->data()) *bytes = MemoryBytes{data->data(), data->size()};
  return record;
}
}  // namespace

std::unique_ptr<computation_requestT> read_request_in_place(const char* buffer, unsigned long long capacity,
                                                            MemoryBytes* bytes, MemoryBytes* graph_bytes) {
  *bytes = MemoryBytes{};
  // The outputs are cleared first, so a refused buffer, or a message without memory or graph,
  // leaves them empty.
  if (graph_bytes) *graph_bytes = MemoryBytes{};
  const auto* root = checked_root<computation_request>(buffer, capacity, "request");
  if (!root) return nullptr;
  auto request = std::make_unique<computation_requestT>();
  if (const auto* graph = root->graph()) {
    // With graph_bytes given, the graph stays in the buffer and request->graph remains empty;
    // without it, the graph is copied into the string.
    if (graph_bytes) {
      *graph_bytes = MemoryBytes{graph->Data(), graph->size()};
    } else {
      request->graph = graph->str();
    }
  }
  if (const auto* memory = root->memory()) request->memory = unpack_in_place(memory, bytes);
  request->state = root->state();
  return request;
}

std::unique_ptr<computation_replyT> read_reply_in_place(const char* buffer, unsigned long long capacity,
                                                        MemoryBytes* bytes) {
  *bytes = MemoryBytes{};
  const auto* root = checked_root<computation_reply>(buffer, capacity, "reply");
  if (!root) return nullptr;
  auto reply = std::make_unique<computation_replyT>();
  reply->state = root->state();
  // The ids are copied out; only the memory bytes stay in the buffer.
  if (const auto* ids = root->missing_ids()) reply->missing_ids.assign(ids->begin(), ids->end());
  if (const auto* memory = root->memory()) reply->memory = unpack_in_place(memory, bytes);
  return reply;
}

}  // namespace kesto::ipc
