// Writes seed inputs for fuzz_ipc_message_reader into the folder given:
// requests and replies as the host's evaluator and the worker write them
// (a graph, memory for a missing node, each reply state, memory records of
// several element types and shapes). Every seed is read back first, so only
// messages the readers accept are written.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_messages.h"
#include "logsink/logger.h"

namespace {

using namespace kesto;

int count = 0;

std::shared_ptr<RawMemoryObject> memory_of(ml_core::DataTypeEnum type, std::vector<int64_t> sizes,
                                           ml_core::OrderEnum order) {
  // Room for the largest block below; the object copies what it needs.
  static std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> filler(4096);
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<unsigned char>(i * 37 + 11);
    return filler;
  }();
  return std::make_shared<RawMemoryObject>(bytes.data(), type, ml_core::RGB, std::move(sizes), order,
                                           ml_core::ZERO_TO_ONE, ml_core::CPU, std::nullopt, true);
}

std::vector<std::shared_ptr<RawMemoryObject>> memories() {
  using namespace ml_core;
  return {memory_of(FLOAT_32, {1, 3, 2, 2}, BCHW), memory_of(KESTO_BYTE, {4, 4, 3}, HWC),
          memory_of(INT_64, {}, UNKNOWN_ORDER),    memory_of(SHORT, {2, 5}, UNKNOWN_ORDER),
          memory_of(INT_32, {0, 3}, UNKNOWN_ORDER), memory_of(FLOAT_64, {1, 1, 8, 8}, BCHW)};
}

template <class Read>
bool write(const std::string& folder, const flatbuffers::FlatBufferBuilder& builder, Read read) {
  const auto* data = reinterpret_cast<const char*>(builder.GetBufferPointer());
  // The readers expect the message at an 8-byte aligned start, as in the
  // shared buffer.
  std::vector<uint64_t> words(builder.GetSize() / 8 + 1, 0);
  std::memcpy(words.data(), data, builder.GetSize());
  if (!read(reinterpret_cast<const char*>(words.data()), builder.GetSize())) {
    std::cerr << "seed " << count << " is not read back\n";
    return false;
  }
  std::ofstream out(folder + "/seed-" + std::to_string(count++), std::ios::binary);
  out.write(data, static_cast<std::streamsize>(builder.GetSize()));
  return static_cast<bool>(out);
}

bool read_request_and_memory(const char* buffer, std::size_t size) {
  auto request = ipc::read_request(buffer, size);
  return request && (!request->memory || ipc::unpack_flat_memory(*request->memory));
}

bool read_reply_and_memory(const char* buffer, std::size_t size) {
  auto reply = ipc::read_reply(buffer, size);
  return reply && (!reply->memory || ipc::unpack_flat_memory(*reply->memory));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_ipc_seeds <folder>\n";
    return 2;
  }
  Logging::logger.setLoggingLevel(Logging::off);
  const std::string folder = argv[1];
  bool ok = true;

  // A graph, as the first request of an evaluation sends it.
  for (const std::string graph : {std::string(), std::string("\x0a\x04node\x12\x02\x08\x01", 10)}) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(ipc::Createcomputation_request(builder, builder.CreateString(graph)));
    ok = ok && write(folder, builder, read_request_and_memory);
  }
  // Memory for a node the worker asked for, and a fetch that failed.
  uint32_t id = 1;
  for (const auto& memory : memories()) {
    flatbuffers::FlatBufferBuilder builder;
    const auto graph = builder.CreateString("");
    const auto record = ipc::pack_flat_memory(builder, memory, id++);
    builder.Finish(ipc::Createcomputation_request(builder, graph, record, 0));
    ok = ok && write(folder, builder, read_request_and_memory);
  }
  {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(ipc::Createcomputation_request(builder, builder.CreateString(""), 0, ipc::kReplyError));
    ok = ok && write(folder, builder, read_request_and_memory);
  }
  // Replies: the result, an error, a cancellation, and memory the worker
  // is missing.
  for (const auto& memory : memories()) {
    flatbuffers::FlatBufferBuilder builder;
    const auto record = ipc::pack_flat_memory(builder, memory, 0);
    builder.Finish(ipc::Createcomputation_reply(builder, ipc::kReplyDone, 0, record));
    ok = ok && write(folder, builder, read_reply_and_memory);
  }
  for (const int8_t state : {ipc::kReplyError, ipc::kReplyCancelled}) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(ipc::Createcomputation_reply(builder, state));
    ok = ok && write(folder, builder, read_reply_and_memory);
  }
  for (const std::vector<int64_t> ids : {std::vector<int64_t>{7}, std::vector<int64_t>{3, 9, 12}}) {
    flatbuffers::FlatBufferBuilder builder;
    const auto missing = builder.CreateVector(ids);
    builder.Finish(ipc::Createcomputation_reply(builder, ipc::kReplyMissingMemory, missing));
    ok = ok && write(folder, builder, read_reply_and_memory);
  }
  return ok ? 0 : 1;
}
