// The worker's response logic answers requests written into a buffer: graph
// requests with the root's memory, cancel requests, echoed fetch failures,
// and every malformed or unanswerable request with a reply of state 1,
// after which it starts clean.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/graph_serialization.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/value_ops.h"
#include "ipc/ipc_messages.h"
#include "ipc/worker/computation_graph_response_logic.h"
#include "models/kesto_world.h"
#include "remote_graphs.h"

namespace {

namespace ml = kesto::ml_core;
namespace ipc = kesto::ipc;
using kesto::ipc::worker::ComputationGraphResponseLogic;

// An 8-byte aligned buffer like the shared data buffer.
class Buffer {
 public:
  // Storage is size / 8 + 1 words of uint64_t, so it is 8-byte aligned and always holds at least
  // size bytes, while size() reports the requested size and not the storage's length.
  explicit Buffer(std::size_t size) : words_(size / 8 + 1, 0), size_(size) {}
  char* data() { return reinterpret_cast<char*>(words_.data()); }
  std::size_t size() const { return size_; }
  void put(const flatbuffers::FlatBufferBuilder& builder) {
    // The whole storage is zeroed before the copy so that bytes of an earlier, longer message
    // cannot remain behind a shorter one and be read as part of it.
    std::fill(words_.begin(), words_.end(), 0);
    std::memcpy(data(), builder.GetBufferPointer(), builder.GetSize());
  }
  void put_bytes(const std::string& bytes) {
    std::fill(words_.begin(), words_.end(), 0);
    std::memcpy(data(), bytes.data(), bytes.size());
  }

 private:
  std::vector<uint64_t> words_;
  std::size_t size_;
};

// Three nodes: a 1x3x8x8 tensor of ones, times 3, plus 2, so every element is 1 * 3 + 2 = 5. The
// three nodes explain the progress counts and the cancel-query counts in the tests below.
std::shared_ptr<kesto::ops::BaseOp> ones_plus_two() {
  auto ones = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 3, 8, 8}, ml::BCHW, ml::CPU, ml::FLOAT_32,
                                                   ml::RGB);
  return std::make_shared<kesto::ops::AddOp>(std::make_shared<kesto::ops::MulOp>(ones, 3.0), 2.0);
}

// Only the graph string is set; the memory record is absent and the request state keeps its
// default.
flatbuffers::FlatBufferBuilder graph_request(const std::string& graph) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(ipc::Createcomputation_request(builder, builder.CreateString(graph)));
  return builder;
}

// The reply is read from the same buffer the request was in, so the logic must overwrite the
// request in place and report true for doing so.
std::unique_ptr<ipc::computation_replyT> answer(ComputationGraphResponseLogic& logic, Buffer& buffer) {
  EXPECT_TRUE(logic.get_message_put_reply(buffer.data()));
  return ipc::read_reply(buffer.data(), buffer.size());
}

// Writes the request into the buffer first and then answers it.
std::unique_ptr<ipc::computation_replyT> answer(ComputationGraphResponseLogic& logic, Buffer& buffer,
                                                const flatbuffers::FlatBufferBuilder& request) {
  buffer.put(request);
  return answer(logic, buffer);
}

// Members are constructed in declaration order, so world exists before logic and is destroyed
// after it; the buffer holds 1 MiB.
struct Fixture : ::testing::Test {
  kesto::workload_management::KestoWorld world;
  ComputationGraphResponseLogic logic;
  Buffer buffer{1 << 20};
};

using ResponseLogicTest = Fixture;

TEST_F(ResponseLogicTest, GraphRequestIsAnsweredWithTheInProcessMemoryAndProgress) {
  const auto root = ones_plus_two();
  // A second, identical graph is evaluated in this process to give the reference value that the
  // worker's reply must match.
  kesto::computation_graph::GraphEvaluator in_process(ones_plus_two());
  const auto expected = in_process.evaluateToRawMemory();
  ASSERT_EQ(expected.status, 0);

  std::vector<std::pair<unsigned long long, unsigned long long>> progress;
  // Each progress report is recorded as a (done, total) pair so that the sequence can be checked
  // after the reply.
  logic.progress_report = [&](unsigned long long done, unsigned long long total) { progress.emplace_back(done, total); };
  int resets = 0;
  logic.cancel_reset = [&] { ++resets; };
  const auto reply = answer(logic, buffer, graph_request(kesto::computation_graph::serialize_graph(*root)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 0);
  EXPECT_TRUE(reply->missing_ids.empty());
  ASSERT_TRUE(reply->memory);
  // The root's memory comes back with id 0.
  EXPECT_EQ(reply->memory->id, 0u);
  const auto memory = ipc::unpack_flat_memory(*reply->memory);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->get_hash(), expected.value->get_hash());
  EXPECT_EQ(memory->get_memory_sizes(), (std::vector<int64_t>{1, 3, 8, 8}));
  EXPECT_EQ(memory->get_color_format(), ml::RGB);
  // 3 channels of 8 x 8 floats of 4 bytes each is 768 bytes, the whole tensor.
  EXPECT_EQ(std::memcmp(memory->get_data_ptr(), expected.value->get_data_ptr(), 3 * 64 * 4), 0);
  // The first element is 1 * 3 + 2 = 5, showing that both arithmetic nodes ran.
  EXPECT_EQ(*static_cast<const float*>(memory->get_data_ptr()), 5.0f);
  // Four reports for three nodes: (0, 3) before the first node and then one after each node,
  // ending at (3, 3).
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.front(), std::make_pair(0ull, 3ull));
  EXPECT_EQ(progress.back(), std::make_pair(3ull, 3ull));
  // The cancel flag is reset exactly once for a graph request.
  EXPECT_EQ(resets, 1);
}

TEST_F(ResponseLogicTest, CancelSeenBeforeTheFirstNodeRepliesStateZeroWithoutMemory) {
  int progress_calls = 0;
  // Counts only reports with done > 0, so the report of zero done nodes made before evaluation
  // starts is not counted.
  logic.progress_report = [&](unsigned long long done, unsigned long long) { progress_calls += done > 0; };
  // The query succeeds (returns true) and reports a cancel, so the job is cancelled before any
  // node runs.
  logic.job_cancel_query = [](bool* cancelled) {
    *cancelled = true;
    return true;
  };
  // A 4 KiB buffer is enough because a cancelled reply carries no memory.
  Buffer small(4096);
  small.put(graph_request(kesto::computation_graph::serialize_graph(*ones_plus_two())));
  ASSERT_TRUE(logic.get_message_put_reply(small.data()));
  const auto reply = ipc::read_reply(small.data(), small.size());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 0);
  EXPECT_FALSE(reply->memory);
  // The empty id list is present in the bytes.
  const auto* root = flatbuffers::GetRoot<ipc::computation_reply>(small.data());
  ASSERT_NE(root->missing_ids(), nullptr);
  EXPECT_EQ(root->missing_ids()->size(), 0u);
  // No node was evaluated.
  EXPECT_EQ(progress_calls, 0);
}

TEST_F(ResponseLogicTest, CancelReadingsThatNeverSucceedAreGivenUpAfterTheCap) {
  int queries = 0;
  // Each cancel reading is tried at most five times before the logic goes on without it.
  logic.cancel_query_tries = 5;
  // The query never succeeds, so every attempt is counted and no reading ever reports a cancel.
  logic.job_cancel_query = [&](bool*) {
    ++queries;
    return false;
  };
  const auto reply = answer(logic, buffer, graph_request(kesto::computation_graph::serialize_graph(*ones_plus_two())));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 0);
  EXPECT_TRUE(reply->memory);
  // Three nodes, one capped reading before each.
  EXPECT_EQ(queries, 15);
}

TEST_F(ResponseLogicTest, NonZeroRequestStateIsEchoedWithoutEvaluating) {
  // A good request first, so that a graph is stored when the state-2 request arrives.
  ASSERT_EQ(answer(logic, buffer, graph_request(kesto::computation_graph::serialize_graph(*ones_plus_two())))->state,
            0);
  flatbuffers::FlatBufferBuilder request;
  // Empty graph, no memory record (offset 0) and request state 2; the reply echoes that state and
  // evaluates nothing.
  request.Finish(ipc::Createcomputation_request(request, request.CreateString(""), 0, 2));
  const auto reply = answer(logic, buffer, request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 2);
  EXPECT_FALSE(reply->memory);
}

// A memory record packed from `memory` and then altered by `alter`.
flatbuffers::FlatBufferBuilder memory_request(const std::vector<int64_t>& sizes, std::size_t data_bytes, bool hash,
                                              int8_t device = 0) {
  flatbuffers::FlatBufferBuilder builder;
  const std::vector<uint8_t> data(data_bytes, 7);
  // A fixed hash; passing hash = false leaves the record without one.
  const ipc::flat_hash flat(1, 2, 3, 4);
  const auto record = ipc::Createflat_memory(builder, 5, builder.CreateVector(data), builder.CreateVector(sizes),
                                             ml::BCHW, ml::RGB, ml::FLOAT_32, 0, device, 0, hash ? &flat : nullptr);
  builder.Finish(ipc::Createcomputation_request(builder, builder.CreateString(""), record));
  return builder;
}

// Returns the bytes of a valid graph request whose string length field claims far more bytes than
// the buffer holds.
std::string corrupt_graph_length(const std::string& graph) {
  auto builder = graph_request(graph);
  std::string bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  // The string's 32-bit length sits right before its characters.
  const auto at = bytes.find(graph);
  const uint32_t huge = 0x7FFFFF00u;
  std::memcpy(&bytes[at - 4], &huge, 4);
  return bytes;
}

TEST_F(ResponseLogicTest, MalformedAndUnanswerableRequestsGetStateOneAndDropTheStoredGraph) {
  const std::string graph = kesto::computation_graph::serialize_graph(*ones_plus_two());
  // Each case overwrites the buffer with one malformed or unanswerable request; the name is shown
  // by SCOPED_TRACE when a case fails.
  const std::vector<std::pair<std::string, std::function<void(Buffer&)>>> cases = {
      {"zero bytes", [](Buffer& b) { b.put_bytes(std::string(64, '\0')); }},
      {"root offset past the buffer", [](Buffer& b) { b.put_bytes(std::string("\xF0\xFF\xFF\x7F", 4)); }},
      {"random bytes", [](Buffer& b) { b.put_bytes(std::string("\x0c\x00\x00\x00garbage bytes that are no table at all", 42)); }},
      {"graph length past the buffer", [&](Buffer& b) { b.put_bytes(corrupt_graph_length(graph)); }},
      {"graph that does not parse", [](Buffer& b) { b.put(graph_request("not a graph at all")); }},
      {"root value that is no tensor",
       [](Buffer& b) {
         // A graph whose root yields an integer value, which cannot be returned as tensor memory.
         b.put(graph_request(kesto::computation_graph::serialize_graph(*std::make_shared<kesto::ops::FromIntOp>(4))));
       }},
      {"memory shorter than its sizes", [](Buffer& b) { b.put(memory_request({2, 3}, 23, true)); }},
      {"memory longer than its sizes", [](Buffer& b) { b.put(memory_request({2, 3}, 25, true)); }},
      {"memory without hash", [](Buffer& b) { b.put(memory_request({2, 3}, 24, false)); }},
      {"negative memory size", [](Buffer& b) { b.put(memory_request({-2, 3}, 24, true)); }},
      {"memory size that overflows", [](Buffer& b) { b.put(memory_request({1ll << 40, 1ll << 40}, 24, true)); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    // A stored graph, so that a failure must drop it.
    ASSERT_EQ(answer(logic, buffer, graph_request(graph))->state, 0);
    // Replaces the stored graph's request in the buffer with the bad one.
    write(buffer);
    auto reply = answer(logic, buffer);
    ASSERT_TRUE(reply);
    // Every bad request gets a reply of state 1 with no memory instead of a refusal to reply.
    EXPECT_EQ(reply->state, 1);
    EXPECT_FALSE(reply->memory);
    // A job without a graph now finds none to continue.
    flatbuffers::FlatBufferBuilder continuation;
    // Empty graph, no memory and state 0 asks to continue the stored graph; state 1 shows that the
    // failure dropped it.
    continuation.Finish(ipc::Createcomputation_request(continuation, continuation.CreateString("")));
    reply = answer(logic, buffer, continuation);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->state, 1);
  }
  // And the logic still answers a good request.
  EXPECT_EQ(answer(logic, buffer, graph_request(graph))->state, 0);
}

TEST_F(ResponseLogicTest, JobWithoutGraphBeforeAnyGraphIsAnError) {
  flatbuffers::FlatBufferBuilder request;
  // An empty graph string with nothing stored yet leaves the logic no graph to evaluate.
  request.Finish(ipc::Createcomputation_request(request, request.CreateString("")));
  const auto reply = answer(logic, buffer, request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 1);
}

TEST_F(ResponseLogicTest, ReplyThatDoesNotFitTheBufferIsRefused) {
  // 1 x 3 x 64 x 64 floats is 49152 bytes, far more than the 8192-byte buffer.
  auto big = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 3, 64, 64}, ml::BCHW, ml::CPU, ml::FLOAT_32,
                                                  ml::RGB);
  Buffer small(8192);
  // The logic checks the reply's size against buffer_size and not against the buffer it is handed.
  logic.buffer_size = small.size();
  small.put(graph_request(kesto::computation_graph::serialize_graph(*big)));
  // The call still reports true, because the short error reply fits even though the memory does
  // not.
  ASSERT_TRUE(logic.get_message_put_reply(small.data()));
  const auto reply = ipc::read_reply(small.data(), small.size());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 1);
  EXPECT_FALSE(reply->memory);
}

TEST_F(ResponseLogicTest, ReplyWithoutRoomInTheSharedMemoryBecomesAnErrorReply) {
  // Only reservations under 256 bytes are granted, so the full reply is refused while a short
  // error reply fits.
  logic.reserve_reply = [](char*, unsigned long long size) { return size < 256; };
  const auto reply = answer(logic, buffer, graph_request(kesto::computation_graph::serialize_graph(*ones_plus_two())));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 1);
  // Without room even for that, the logic says it could not answer.
  logic.reserve_reply = [](char*, unsigned long long) { return false; };
  buffer.put(graph_request(kesto::computation_graph::serialize_graph(*ones_plus_two())));
  EXPECT_FALSE(logic.get_message_put_reply(buffer.data()));
}

#ifdef KESTO_REMOTE_HOST_MEMORY
// Builds a request that answers a fetch: the memory record under the given id, or no record when
// memory is null, plus a request state.
flatbuffers::FlatBufferBuilder memory_answer(const std::shared_ptr<kesto::RawMemoryObject>& memory, uint32_t id,
                                             int8_t state = 0) {
  flatbuffers::FlatBufferBuilder builder;
  flatbuffers::Offset<ipc::flat_memory> record;
  if (memory) record = ipc::pack_flat_memory(builder, memory, id);
  builder.Finish(ipc::Createcomputation_request(builder, builder.CreateString(""), record, state));
  return builder;
}

TEST_F(ResponseLogicTest, MemoryFetcherIsAskedForAndItsMemoryTakenInTheNextTurn) {
  // The fetcher and fetched_image are built with the same arguments, so the fetched bytes are the
  // ones the graph's node asks for.
  kesto::testing::TestFetcher pixels(4, 3, 77);
  const auto memory = pixels.fetch().second;
  auto root = kesto::testing::fetched_image(4, 3, 77);
  // The node number of the root is the id the worker lists as missing and the id the answer must
  // carry.
  const auto id = static_cast<uint32_t>(root->get_node()->get_node_number());
  std::pair<unsigned long long, unsigned long long> progress;
  logic.progress_report = [&](unsigned long long done, unsigned long long total) { progress = {done, total}; };

  auto reply = answer(logic, buffer, graph_request(kesto::computation_graph::serialize_graph(*root)));
  ASSERT_TRUE(reply);
  // State 3 asks for memory: the reply lists the missing id and carries no result.
  EXPECT_EQ(reply->state, 3);
  EXPECT_EQ(reply->missing_ids, (std::vector<int64_t>{id}));
  EXPECT_FALSE(reply->memory);
  // The graph has one node and none is done yet.
  EXPECT_EQ(progress, std::make_pair(0ull, 1ull));

  // Memory without bytes (not on the CPU) leaves the node waiting.
  flatbuffers::FlatBufferBuilder no_bytes;
  const ipc::flat_hash hash(1, 2, 3, 4);
  // The record has id, sizes {4, 3, 4}, MPS device and a hash but no data vector (offset 0); the
  // node stays waiting and the same id is asked for again.
  no_bytes.Finish(ipc::Createcomputation_request(
      no_bytes, no_bytes.CreateString(""),
      ipc::Createflat_memory(no_bytes, id, 0, no_bytes.CreateVector<int64_t>({4, 3, 4}), 0, 0, 0, 0, ml::MPS, 0,
                             &hash)));
  reply = answer(logic, buffer, no_bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 3);
  EXPECT_EQ(reply->missing_ids, (std::vector<int64_t>{id}));

  // With the real bytes under the same id the stored graph finishes in the same turn.
  reply = answer(logic, buffer, memory_answer(memory, id));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 0);
  ASSERT_TRUE(reply->memory);
  // The result has 48 bytes, 4 * 3 * 4, equal to the fetched memory byte for byte.
  ASSERT_EQ(reply->memory->data.size(), 48u);
  EXPECT_EQ(std::memcmp(reply->memory->data.data(), memory->get_data_ptr(), 48), 0);
  EXPECT_EQ(progress, std::make_pair(1ull, 1ull));
}

TEST_F(ResponseLogicTest, FailedFetchIsEchoedAfterItsMemoryIsStored) {
  kesto::testing::TestFetcher pixels(4, 3, 77);
  auto root = kesto::testing::fetched_image(4, 3, 77);
  const auto id = static_cast<uint32_t>(root->get_node()->get_node_number());
  ASSERT_EQ(answer(logic, buffer, graph_request(kesto::computation_graph::serialize_graph(*root)))->state, 3);
  // The fetch answer carries its memory together with request state 2; the reply echoes state 2
  // and carries no result.
  auto reply = answer(logic, buffer, memory_answer(pixels.fetch().second, id, 2));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 2);
  EXPECT_FALSE(reply->memory);
  // The stored graph goes on from there.
  flatbuffers::FlatBufferBuilder continuation;
  continuation.Finish(ipc::Createcomputation_request(continuation, continuation.CreateString("")));
  // The continuation then finishes from the memory stored by the failed-fetch answer.
  reply = answer(logic, buffer, continuation);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, 0);
  EXPECT_TRUE(reply->memory);
}
#endif

// Messages built straight into the data buffer: a string left for its
// writer is laid out byte for byte as CreateString lays it out, and a
// message finished at a region's end reads from the region's start as the
// same message would read from a buffer of its own.
TEST(IpcMessagesTest, MessagesBuiltInPlaceReadAsBuilderMessages) {
  // Lengths 0, 1, 3, 4 and 1001 fall on both sides of 4-byte boundaries, so string padding must
  // match CreateString's in each case.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{1001}}) {
    std::string graph(length, '\0');
    // Values depend on the index, so a byte written to the wrong place changes the comparison.
    for (std::size_t i = 0; i < length; ++i) graph[i] = static_cast<char>(i * 31 + 7);
    const auto reference = graph_request(graph);
    ipc::BlockAllocator blocks;
    // The builder gets exactly region_room_for(length) bytes from its block allocator.
    ipc::StringBuilder builder(ipc::region_room_for(length), &blocks);
    char* bytes = nullptr;
    // Reserves the string's room in the message and returns in bytes where its characters go; they
    // are written afterwards.
    const auto text = builder.CreateUninitializedString(length, &bytes);
    std::memcpy(bytes, graph.data(), length);
    builder.Finish(ipc::Createcomputation_request(builder, text));
    // Both size and content must equal the message CreateString built.
    ASSERT_EQ(builder.GetSize(), reference.GetSize()) << length;
    EXPECT_EQ(std::memcmp(builder.GetBufferPointer(), reference.GetBufferPointer(), reference.GetSize()), 0)
        << length;
  }

  std::vector<int16_t> values(5 * 7 * 3);
  // 105 values from -700 to 12924, negative ones included, all of them in int16 range.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i * 131 - 700);
  auto memory = std::make_shared<kesto::RawMemoryObject>(values.data(), ml::SHORT, ml::RGB,
                                                         std::vector<int64_t>{5, 7, 3}, ml::HWC, ml::ZERO_TO_255,
                                                         ml::CPU, std::nullopt, false);
  // Room for 210 data bytes plus 24 more.
  Buffer region(ipc::region_room_for(values.size() * 2 + 24));
  ipc::RegionAllocator allocator(region.data(), region.size());
  // The builder's initial size is the whole region, and the region allocator supplies its memory.
  flatbuffers::FlatBufferBuilder builder(region.size(), &allocator);
  builder.Finish(ipc::Createcomputation_reply(builder, ipc::kReplyDone, 0, ipc::pack_flat_memory(builder, memory, 0)));
  // Built at the region's end, not copied there.
  EXPECT_EQ(builder.GetBufferPointer() + builder.GetSize(), reinterpret_cast<uint8_t*>(region.data()) + region.size());
  // Lets a reader starting at the region's first byte find a message that was built at the
  // region's end.
  ipc::point_root_from_start(region.data(), builder);
  ipc::MemoryBytes bytes;
  // The memory bytes are handed out through bytes, to be passed to unpack_flat_memory.
  const auto reply = ipc::read_reply_in_place(region.data(), region.size(), &bytes);
  ASSERT_TRUE(reply && reply->memory);
  EXPECT_EQ(reply->state, ipc::kReplyDone);
  const auto back = ipc::unpack_flat_memory(*reply->memory, bytes, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_hash(), memory->get_hash());
  EXPECT_EQ(back->get_memory_sizes(), (std::vector<int64_t>{5, 7, 3}));
  EXPECT_EQ(back->get_type(), ml::SHORT);
  EXPECT_EQ(back->get_order(), ml::HWC);
  EXPECT_EQ(std::memcmp(back->get_data_ptr(), values.data(), values.size() * 2), 0);

  // A region too small for the message refuses it instead of growing.
  Buffer tiny(256);
  ipc::RegionAllocator small(tiny.data(), tiny.size());
  flatbuffers::FlatBufferBuilder cramped(tiny.size(), &small);
  // The 256-byte region cannot hold the record, so packing throws std::length_error.
  EXPECT_THROW(ipc::pack_flat_memory(cramped, memory, 0), std::length_error);
}

// The worker writes the root's memory straight into the buffer; the reply
// reads back as the in-process value, in a buffer just large enough and in
// one holding an earlier, larger reply.
TEST_F(ResponseLogicTest, RootMemoryIsWrittenInPlaceAndReadsBackWhole) {
  // The two RandOp nodes take identical arguments, and the comparison below relies on them giving
  // identical values.
  auto big = std::make_shared<kesto::ops::RandOp>(std::vector<int64_t>{1, 3, 120, 90}, ml::BCHW, ml::CPU,
                                                  ml::FLOAT_32, ml::RGB, 5);
  kesto::computation_graph::GraphEvaluator in_process(
      std::make_shared<kesto::ops::RandOp>(std::vector<int64_t>{1, 3, 120, 90}, ml::BCHW, ml::CPU, ml::FLOAT_32,
                                           ml::RGB, 5));
  const auto expected = in_process.evaluateToRawMemory();
  ASSERT_EQ(expected.status, 0);
  std::vector<unsigned long long> reserved;
  // Each granted reservation size is recorded; every one is granted.
  logic.reserve_reply = [&](char*, unsigned long long size) {
    reserved.push_back(size);
    return true;
  };
  // 3 * 120 * 90 * 4 = 129600 data bytes, plus 32 more: first a region just large enough, then 1
  // MiB.
  for (const std::size_t size : {ipc::region_room_for(3 * 120 * 90 * 4 + 32), std::size_t{1} << 20}) {
    Buffer target(size);
    // The logic must be told each buffer's size, because it builds the reply to fit that size.
    logic.buffer_size = target.size();
    target.put(graph_request(kesto::computation_graph::serialize_graph(*big)));
    ASSERT_TRUE(logic.get_message_put_reply(target.data()));
    ipc::MemoryBytes bytes;
    const auto reply = ipc::read_reply_in_place(target.data(), target.size(), &bytes);
    ASSERT_TRUE(reply && reply->memory) << size;
    EXPECT_EQ(reply->state, 0);
    const auto memory = ipc::unpack_flat_memory(*reply->memory, bytes, true);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->get_hash(), expected.value->get_hash());
    EXPECT_EQ(std::memcmp(memory->get_data_ptr(), expected.value->get_data_ptr(), 3 * 120 * 90 * 4), 0);
  }
  // The pages asked for are the whole region the reply is built in.
  ASSERT_EQ(reserved.size(), 2u);
  EXPECT_GE(reserved[0], 3u * 120 * 90 * 4);
}

TEST(IpcMessagesTest, FlatMemoryRoundTripAndRefusals) {
  // Six floats, 24 bytes, in a 2 x 3 BC tensor.
  std::vector<float> values{1, 2, 3, 4, 5, 6};
  auto memory = std::make_shared<kesto::RawMemoryObject>(values.data(), ml::FLOAT_32, ml::RGB,
                                                         std::vector<int64_t>{2, 3}, ml::BC, ml::ZERO_TO_ONE, ml::CPU,
                                                         std::nullopt, false);
  flatbuffers::FlatBufferBuilder builder;
  // Graph offset 0 leaves the request without a graph string.
  builder.Finish(ipc::Createcomputation_request(builder, 0, ipc::pack_flat_memory(builder, memory, 0)));
  auto request = ipc::read_request(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  ASSERT_TRUE(request && request->memory);
  EXPECT_EQ(request->memory->id, 0u);  // an id of 0 is left out and reads 0
  EXPECT_EQ(request->memory->data.size(), 24u);
  // The unpacked memory is used after the request is reset, so it must own a copy of the bytes, as
  // has_ownership confirms.
  auto copy = ipc::unpack_flat_memory(*request->memory);
  request.reset();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->has_ownership());
  EXPECT_EQ(copy->get_hash(), memory->get_hash());
  EXPECT_EQ(copy->get_memory_sizes(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(std::memcmp(copy->get_data_ptr(), values.data(), 24), 0);

  // A message read with fewer bytes than it needs is refused.
  EXPECT_FALSE(ipc::read_request(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize() - 8));
  // A null buffer is refused and reads as no reply.
  EXPECT_FALSE(ipc::read_reply(nullptr, 100));

  // A record that is not CPU memory is no memory.
  ipc::flat_memoryT mps;
  mps.device = ml::MPS;
  mps.hash = std::make_unique<ipc::flat_hash>(1, 2, 3, 4);
  // The record has a hash and MPS device, and no data; unpacking refuses it.
  EXPECT_FALSE(ipc::unpack_flat_memory(mps));
}

}  // namespace
