// The remote evaluator turns every kind of reply into the right result:
// replies are scripted by a stand-in worker-control library, so malformed
// and unusual replies can be sent that no real worker sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/client/ipc_evaluator.h"
#include "ipc/client/ipc_evaluator_impl.h"
#include "ipc/client/ipc_manager.h"
#include "ipc/ipc_messages.h"
#include "logsink/capture_sink.h"
#include "models/kesto_world.h"
#include "remote_graphs.h"

namespace {

namespace ml = kesto::ml_core;
namespace ipc = kesto::ipc;

// Describes the memory block that reply_bytes attaches to a reply. The defaults are device 0, 24
// data bytes and a hash; with them the block exactly fills its 2 x 3 sizes as FLOAT_32, since 6
// elements times 4 bytes is 24. The test cases change one field at a time to build each rejected
// block.
struct Record {
  int8_t device = 0;
  std::size_t bytes = 24;  // a 2 x 3 float block needs 24
  bool hash = true;
};

// Builds a serialized computation_reply holding the given state. A nullopt `ids` leaves the
// missing-node field unset, while an empty vector sets it to an empty list. With a record, it adds
// a memory block whose data bytes are all 1, with sizes {2, 3}, the record's device and, if asked,
// a fixed hash. For example, Record{0, 20, true} gives 20 bytes against the 24 that the sizes call
// for.
std::string reply_bytes(int8_t state, std::optional<std::vector<int64_t>> ids, std::optional<Record> record) {
  flatbuffers::FlatBufferBuilder builder;
  flatbuffers::Offset<flatbuffers::Vector<int64_t>> missing;
  if (ids) missing = builder.CreateVector(*ids);
  flatbuffers::Offset<ipc::flat_memory> memory;
  if (record) {
    const std::vector<uint8_t> data(record->bytes, 1);
    // The hash is passed by pointer, and FlatBuffers copies struct fields into the buffer during
    // Createflat_memory, so this local only has to outlive that call.
    const ipc::flat_hash hash(1, 2, 3, 4);
    memory = ipc::Createflat_memory(builder, 0, builder.CreateVector(data), builder.CreateVector<int64_t>({2, 3}),
                                    ml::BC, ml::RGB, ml::FLOAT_32, 0, record->device, 0,
                                    record->hash ? &hash : nullptr);
  }
  // Finish must come before GetBufferPointer and GetSize, which read the completed buffer.
  builder.Finish(ipc::Createcomputation_reply(builder, state, missing, memory));
  // Copies the bytes into a string so that the reply outlives the builder, which is destroyed on
  // return.
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// Loads the scripted worker-control library through an IpcManager and resolves its C entry points.
// Tests use these to queue replies, reset its state and read back the requests that evaluations
// sent.
class ScriptedReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must be set before start_worker loads the library; a derived fixture changes
    // it in its constructor, which runs before SetUp.
    scripted.library_directory = directory;
    ASSERT_TRUE(scripted.start_worker("", false));
    // Each symbol is cast to the exact signature that the library exports; a mismatch would be
    // undefined behaviour, not a test failure.
    push = reinterpret_cast<void (*)(const char*, unsigned long long)>(scripted.library.symbol("scripted_push_reply"));
    reset = reinterpret_cast<void (*)()>(scripted.library.symbol("scripted_reset"));
    count = reinterpret_cast<unsigned long long (*)()>(scripted.library.symbol("scripted_request_count"));
    request = reinterpret_cast<const char* (*)(unsigned long long, unsigned long long*)>(
        scripted.library.symbol("scripted_request"));
    // A fatal assertion here stops the test before any null function pointer can be called.
    ASSERT_TRUE(push && reset && count && request);
  }

  // An evaluator of a small graph that calls the scripted library.
  std::unique_ptr<ipc::IpcEvaluator> evaluator() {
    // Replacing impl->ipc_manager makes every request from this evaluator go through the fixture's
    // scripted manager instead of the evaluator's own.
    auto made = std::make_unique<ipc::IpcEvaluator>(kesto::testing::remote_graphs()[1].build());
    made->impl->ipc_manager = &scripted;
    return made;
  }

  // Decodes the request recorded at `index`. The bytes are first copied into a uint64_t vector so
  // that FlatBuffers reads from an 8-byte-aligned address. Its size / 8 + 1 words always holds
  // `size` bytes; for example, 20 bytes get 3 words, or 24 bytes.
  std::unique_ptr<ipc::computation_requestT> sent(unsigned long long index) {
    unsigned long long size = 0;
    const char* bytes = request(index, &size);
    std::vector<uint64_t> aligned(size / 8 + 1);
    std::memcpy(aligned.data(), bytes, size);
    return ipc::read_request(reinterpret_cast<const char*>(aligned.data()), size);
  }

  // The stand-in library: this one offers the copying call only.
  const char* directory = KESTO_SCRIPTED_WORKER_CONTROL_DIR;
  // Members are built in declaration order, so this world exists before `scripted` and is
  // destroyed after it.
  kesto::workload_management::KestoWorld world;
  ipc::IpcManager scripted;
  void (*push)(const char*, unsigned long long) = nullptr;
  void (*reset)() = nullptr;
  unsigned long long (*count)() = nullptr;
  const char* (*request)(unsigned long long, unsigned long long*) = nullptr;
};

// Each case queues zero or more replies and runs one evaluation. Status 0 is expected only for a
// complete CPU block with a hash, 2 for cancel-like replies and 1 for everything else. A single
// evaluator is reused across all cases.
TEST_F(ScriptedReplies, EveryReplyKindGivesItsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int status;
  };
  const std::vector<Case> cases = {
      {"finished with CPU memory", {reply_bytes(0, std::nullopt, Record{})}, 0},
      {"cancelled by the host (state 0, no memory)", {reply_bytes(0, std::vector<int64_t>{}, std::nullopt)}, 2},
      {"fetch failure echoed as 2", {reply_bytes(2, std::vector<int64_t>{}, std::nullopt)}, 2},
      {"error state", {reply_bytes(1, std::vector<int64_t>{}, std::nullopt)}, 1},
      {"unknown state", {reply_bytes(7, std::vector<int64_t>{}, std::nullopt)}, 1},
      {"memory that is not on the CPU", {reply_bytes(0, std::nullopt, Record{2, 0, true})}, 1},
      {"memory shorter than its sizes", {reply_bytes(0, std::nullopt, Record{0, 20, true})}, 1},
      {"memory without hash", {reply_bytes(0, std::nullopt, Record{0, 24, false})}, 1},
      {"missing memory without a node", {reply_bytes(3, std::vector<int64_t>{}, std::nullopt)}, 1},
      {"missing memory of a node the graph lacks", {reply_bytes(3, std::vector<int64_t>{987654}, std::nullopt)}, 1},
      {"bytes that are no reply", {std::string(64, '\xff')}, 1},
      {"no reply at all", {}, 1},
  };
  auto remote = evaluator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called before every case, so that the queued replies and the requests read back belong to
    // this case alone.
    reset();
    for (const auto& bytes : c.replies) push(bytes.data(), bytes.size());
    const auto result = remote->evaluateToRawMemory(nullptr);
    EXPECT_EQ(result.status, c.status);
    // A value must come back exactly when the status is 0; failed and cancelled evaluations return
    // none.
    EXPECT_EQ(result.value != nullptr, c.status == 0);
    // Every evaluation starts with the graph.
    ASSERT_GE(count(), 1u);
    // Even the "no reply at all" case must have sent the graph as request 0.
    const auto first = sent(0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->graph.empty());
  }
}

// A call that fails after the host's cancel request was forwarded (the
// worker, inside a long node, was ended for it) is a cancelled evaluation,
// as the worker's own answer to a cancel is; without a cancel it is an error.
TEST_F(ScriptedReplies, ACallEndedAfterTheHostsCancelIsCancelled) {
  // A progress callback whose cancel answer is fixed at construction, so each round either always
  // or never reports a cancel.
  class Cancelling final : public ml::ProgressCallback {
   public:
    explicit Cancelling(bool cancel) : cancel_(cancel) {}
    bool is_cancelled() override { return cancel_; }
    void on_progress() override {}

   private:
    bool cancel_;
  };
  auto wait_for_cancel = reinterpret_cast<void (*)()>(scripted.library.symbol("scripted_wait_for_cancel"));
  ASSERT_TRUE(wait_for_cancel);
  auto remote = evaluator();
  // The true, false, true order checks that a cancelled round does not make the next uncancelled
  // one look cancelled, and the reverse.
  for (const bool cancel : {true, false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    reset();
    // Only cancelled rounds tell the library to wait for the forwarded cancel before the call
    // ends.
    if (cancel) wait_for_cancel();
    const auto result = remote->evaluateToRawMemory(std::make_shared<Cancelling>(cancel));
    EXPECT_EQ(result.status, cancel ? 2 : 1);
    EXPECT_FALSE(result.value);
  }
}

// One evaluator runs twice with one reply queued before each. The second reply has state 0, an
// empty missing list and no memory, so it must report a cancel with no value rather than returning
// the 2 x 3 block from the first evaluation.
TEST_F(ScriptedReplies, AReplyWithoutMemoryNeverShowsThePreviousReplysMemory) {
  auto remote = evaluator();
  const auto finished = reply_bytes(0, std::nullopt, Record{});
  push(finished.data(), finished.size());
  const auto first = remote->evaluateToRawMemory(nullptr);
  ASSERT_EQ(first.status, 0);
  ASSERT_TRUE(first.value);
  EXPECT_EQ(first.value->get_memory_sizes(), (std::vector<int64_t>{2, 3}));

  const auto cancelled = reply_bytes(0, std::vector<int64_t>{}, std::nullopt);
  push(cancelled.data(), cancelled.size());
  const auto second = remote->evaluateToRawMemory(nullptr);
  EXPECT_EQ(second.status, 2);
  EXPECT_FALSE(second.value);
}

// A library from before the in-place call: requests reach it by copy, and
// the binding does not report the call it lacks.
TEST_F(ScriptedReplies, ALibraryWithoutTheInPlaceCallTakesRequestsByCopyWithoutAnErrorLine) {
  // The copy-only library exports no in-place call, so the manager reports none.
  EXPECT_EQ(scripted.in_place_call(), nullptr);
  auto remote = evaluator();
  const auto finished = reply_bytes(0, std::nullopt, Record{});
  push(finished.data(), finished.size());
  // Created after the reply is queued and before evaluating, so it captures only the lines this
  // evaluation logs; each captured line must have a level below 3.
  kesto::Logging::CaptureLog log;
  const auto result = remote->evaluateToRawMemory(nullptr);
  EXPECT_EQ(result.status, 0);
  // Exactly one request, the graph, is sent, and the finished reply answers it.
  EXPECT_EQ(count(), 1u);
  for (const auto& line : log.lines()) EXPECT_LT(line.level, 3) << line.text;
}

#ifdef KESTO_REMOTE_HOST_MEMORY
// The same stand-in, offering the in-place call as the current library does.
class ScriptedInPlaceReplies : public ScriptedReplies {
 protected:
  // Runs before the inherited SetUp, which therefore loads the library that offers the in-place
  // call.
  ScriptedInPlaceReplies() { directory = KESTO_SCRIPTED_IN_PLACE_WORKER_CONTROL_DIR; }
  void SetUp() override {
    ScriptedReplies::SetUp();
    in_place_calls = reinterpret_cast<unsigned long long (*)()>(scripted.library.symbol("scripted_in_place_calls"));
    shorten_region = reinterpret_cast<void (*)(unsigned long long, unsigned long long)>(
        scripted.library.symbol("scripted_shorten_region"));
    ASSERT_TRUE(in_place_calls && shorten_region);
    ASSERT_NE(scripted.in_place_call(), nullptr);
  }

  // The requests of one evaluation of `root` through `library`: the graph,
  // then the pixels of node `fetcher_id`, which the scripted reply asks for.
  static std::vector<std::unique_ptr<ipc::computation_requestT>> requests_of(
      ipc::IpcManager& library, const std::shared_ptr<kesto::ops::BaseOp>& root, int64_t fetcher_id) {
    // Evaluates `root` against `library` with two queued replies: a state-3 reply naming
    // `fetcher_id`, which draws a second request carrying that node's pixels, then a finished
    // reply. It then decodes every recorded request, aligned as in sent(). Symbols are resolved
    // from `library` itself, because the function is static and is also used with a second
    // manager.
    ipc::IpcEvaluator remote(root);
    remote.impl->ipc_manager = &library;
    const auto missing = reply_bytes(3, std::vector<int64_t>{fetcher_id}, std::nullopt);
    const auto finished = reply_bytes(0, std::nullopt, Record{});
    auto push_to = reinterpret_cast<void (*)(const char*, unsigned long long)>(library.library.symbol("scripted_push_reply"));
    push_to(missing.data(), missing.size());
    push_to(finished.data(), finished.size());
    EXPECT_EQ(remote.evaluateToRawMemory(nullptr).status, 0);
    auto count_of = reinterpret_cast<unsigned long long (*)()>(library.library.symbol("scripted_request_count"));
    auto request_of = reinterpret_cast<const char* (*)(unsigned long long, unsigned long long*)>(
        library.library.symbol("scripted_request"));
    std::vector<std::unique_ptr<ipc::computation_requestT>> out;
    for (unsigned long long i = 0; i < count_of(); ++i) {
      unsigned long long size = 0;
      const char* bytes = request_of(i, &size);
      std::vector<uint64_t> aligned(size / 8 + 1);
      std::memcpy(aligned.data(), bytes, size);
      out.push_back(ipc::read_request(reinterpret_cast<const char*>(aligned.data()), size));
    }
    return out;
  }

  unsigned long long (*in_place_calls)() = nullptr;
  void (*shorten_region)(unsigned long long, unsigned long long) = nullptr;
};

// Built in place, the graph and the fetched pixels arrive as the copying
// call carries them.
TEST_F(ScriptedInPlaceReplies, RequestsBuiltInPlaceCarryWhatCopiedRequestsCarry) {
  // A second manager loading the copy-only library, giving reference requests to compare the
  // in-place ones against.
  ipc::IpcManager copying;
  copying.library_directory = KESTO_SCRIPTED_WORKER_CONTROL_DIR;
  ASSERT_TRUE(copying.start_worker("", false));
  ASSERT_EQ(copying.in_place_call(), nullptr);

  auto source = kesto::testing::fetched_image(37, 29, 9);
  const int64_t id = source->get_node()->get_node_number();
  const auto root = kesto::testing::host_road(source);
  const auto copied = requests_of(copying, root, id);
  const auto in_place = requests_of(scripted, root, id);
  // The counter is 2 because both the graph request and the pixel request went through the
  // in-place call.
  EXPECT_EQ(in_place_calls(), 2u);
  ASSERT_EQ(copied.size(), 2u);
  ASSERT_EQ(in_place.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "graph" : "fetched pixels");
    ASSERT_TRUE(copied[i]);
    ASSERT_TRUE(in_place[i]);
    EXPECT_EQ(in_place[i]->state, copied[i]->state);
    EXPECT_EQ(in_place[i]->graph, copied[i]->graph);
    EXPECT_EQ(!in_place[i]->memory, !copied[i]->memory);
  }
  EXPECT_FALSE(in_place[0]->graph.empty());
  ASSERT_TRUE(in_place[1]->memory && copied[1]->memory);
  const auto& a = *in_place[1]->memory;
  const auto& b = *copied[1]->memory;
  EXPECT_EQ(a.data, b.data);
  // The pixel payload is 37 x 29 x 4 = 4292 bytes.
  EXPECT_EQ(a.data.size(), 37u * 29u * 4u);
  EXPECT_EQ(a.memory_sizes, b.memory_sizes);
  // The memory id in the request is the fetched node's number, cast to uint32_t.
  EXPECT_EQ(a.id, static_cast<uint32_t>(id));
  EXPECT_EQ(b.id, a.id);
  ASSERT_TRUE(a.hash && b.hash);
  EXPECT_EQ(a.hash->h0(), b.hash->h0());
  EXPECT_EQ(a.hash->h3(), b.hash->h3());
  copying.forget_worker();
}

// A request that does not fit the region it is given is not sent: the
// evaluation fails with the reason, nothing escapes the library's C
// boundary, and the next evaluation goes through.
TEST_F(ScriptedInPlaceReplies, ARequestThatDoesNotFitItsRegionFailsWithTheReasonAndTheNextGoesThrough) {
  // `short_from_call` is the index of the first call whose region is shortened, and so also the
  // number of requests expected to be sent. With 0, the graph request cannot be built; with 1, the
  // graph goes out and the pixel request fails.
  struct Case {
    const char* name;
    unsigned long long short_from_call;
  };
  for (const Case& c : {Case{"graph", 0}, Case{"fetched pixels", 1}}) {
    SCOPED_TRACE(c.name);
    reset();
    // Each case builds a fresh source and evaluator, so the shortened region is the only state
    // carried between them.
    auto source = kesto::testing::fetched_image(37, 29, 9);
    const int64_t id = source->get_node()->get_node_number();
    ipc::IpcEvaluator remote(kesto::testing::host_road(source));
    remote.impl->ipc_manager = &scripted;
    const auto missing = reply_bytes(3, std::vector<int64_t>{id}, std::nullopt);
    const auto finished = reply_bytes(0, std::nullopt, Record{});
    push(missing.data(), missing.size());
    shorten_region(4096, c.short_from_call);
    kesto::Logging::CaptureLog log;
    const auto failed = remote.evaluateToRawMemory(nullptr);
    EXPECT_EQ(failed.status, 1);
    // Only the calls before the shortened one may reach the library.
    EXPECT_EQ(count(), c.short_from_call) << "a request was sent that was not built";
    EXPECT_TRUE(log.contains("A request could not be built in the data buffer: the message does not fit its region"));

    // After reset, the same evaluator must complete a normal two-request evaluation, showing that
    // the failed build left it usable.
    reset();
    push(missing.data(), missing.size());
    push(finished.data(), finished.size());
    EXPECT_EQ(remote.evaluateToRawMemory(nullptr).status, 0);
    EXPECT_EQ(count(), 2u);
  }
}
#endif

}  // namespace
