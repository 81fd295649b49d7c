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
#include "models/kesto_world.h"
#include "remote_graphs.h"

namespace {

namespace ml = kesto::ml_core;
namespace ipc = kesto::ipc;

struct Record {
  int8_t device = 0;
  std::size_t bytes = 24;  // a 2 x 3 float block needs 24
  bool hash = true;
};

std::string reply_bytes(int8_t state, std::optional<std::vector<int64_t>> ids, std::optional<Record> record) {
  flatbuffers::FlatBufferBuilder builder;
  flatbuffers::Offset<flatbuffers::Vector<int64_t>> missing;
  if (ids) missing = builder.CreateVector(*ids);
  flatbuffers::Offset<ipc::flat_memory> memory;
  if (record) {
    const std::vector<uint8_t> data(record->bytes, 1);
    const ipc::flat_hash hash(1, 2, 3, 4);
    memory = ipc::Createflat_memory(builder, 0, builder.CreateVector(data), builder.CreateVector<int64_t>({2, 3}),
                                    ml::BC, ml::RGB, ml::FLOAT_32, 0, record->device, 0,
                                    record->hash ? &hash : nullptr);
  }
  builder.Finish(ipc::Createcomputation_reply(builder, state, missing, memory));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

class ScriptedReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted.library_directory = KESTO_SCRIPTED_WORKER_CONTROL_DIR;
    ASSERT_TRUE(scripted.start_worker("", false));
    push = reinterpret_cast<void (*)(const char*, unsigned long long)>(scripted.library.symbol("scripted_push_reply"));
    reset = reinterpret_cast<void (*)()>(scripted.library.symbol("scripted_reset"));
    count = reinterpret_cast<unsigned long long (*)()>(scripted.library.symbol("scripted_request_count"));
    request = reinterpret_cast<const char* (*)(unsigned long long, unsigned long long*)>(
        scripted.library.symbol("scripted_request"));
    ASSERT_TRUE(push && reset && count && request);
  }

  // An evaluator of a small graph that calls the scripted library.
  std::unique_ptr<ipc::IpcEvaluator> evaluator() {
    auto made = std::make_unique<ipc::IpcEvaluator>(kesto::testing::remote_graphs()[1].build());
    made->impl->ipc_manager = &scripted;
    return made;
  }

  std::unique_ptr<ipc::computation_requestT> sent(unsigned long long index) {
    unsigned long long size = 0;
    const char* bytes = request(index, &size);
    std::vector<uint64_t> aligned(size / 8 + 1);
    std::memcpy(aligned.data(), bytes, size);
    return ipc::read_request(reinterpret_cast<const char*>(aligned.data()), size);
  }

  kesto::workload_management::KestoWorld world;
  ipc::IpcManager scripted;
  void (*push)(const char*, unsigned long long) = nullptr;
  void (*reset)() = nullptr;
  unsigned long long (*count)() = nullptr;
  const char* (*request)(unsigned long long, unsigned long long*) = nullptr;
};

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
    reset();
    for (const auto& bytes : c.replies) push(bytes.data(), bytes.size());
    const auto result = remote->evaluateToRawMemory(nullptr);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.value != nullptr, c.status == 0);
    // Every evaluation starts with the graph.
    ASSERT_GE(count(), 1u);
    const auto first = sent(0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->graph.empty());
  }
}

// A call that fails after the host's cancel request was forwarded (the
// worker, inside a long node, was ended for it) is a cancelled evaluation,
// as the worker's own answer to a cancel is; without a cancel it is an error.
TEST_F(ScriptedReplies, ACallEndedAfterTheHostsCancelIsCancelled) {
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
  for (const bool cancel : {true, false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    reset();
    if (cancel) wait_for_cancel();
    const auto result = remote->evaluateToRawMemory(std::make_shared<Cancelling>(cancel));
    EXPECT_EQ(result.status, cancel ? 2 : 1);
    EXPECT_FALSE(result.value);
  }
}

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

}  // namespace
