// The heartbeat, cancel and progress block: record semantics, refusal of
// inconsistent records, and consistency under writers on other threads.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_engine/async_elements.h"
#include "ipc_test_support.h"

namespace kesto::ipc_test {
namespace {

using ipc_engine::utils::AsyncBlock;
using ipc_engine::utils::AsyncElements;

struct Pair {
  std::shared_ptr<AsyncElements> host, worker;
};

// The host makes the block, and the worker opens it from the names the host would pass on a
// command line.
Pair open_pair() {
  auto host = AsyncElements::create();
  EXPECT_TRUE(host.has_value());
  auto worker = AsyncElements::create_from_command_line_arguments((*host)->get_object_names());
  EXPECT_TRUE(worker.has_value());
  return {*host, *worker};
}

TEST(AsyncRecords, CancelAndProgressCrossBetweenTheSides) {
  auto [host, worker] = open_pair();
  bool cancelled = true;
  unsigned long long done = 99, total = 99;
  // A fresh block reads as consistent and empty.
  ASSERT_TRUE(worker->is_job_cancelled(&cancelled));
  EXPECT_FALSE(cancelled);
  ASSERT_TRUE(host->get_progress(&done, &total));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);

  // The member's spelling, cancell_job, is used as it stands.
  host->cancell_job();
  ASSERT_TRUE(worker->is_job_cancelled(&cancelled));
  EXPECT_TRUE(cancelled);
  worker->reset_cancellation();
  ASSERT_TRUE(worker->is_job_cancelled(&cancelled));
  EXPECT_FALSE(cancelled);

  struct Case {
    unsigned long long done, total, read_done, read_total;
  };
  // The third case writes values above 32 bits: (1 << 32) + 7 reads back as 7.
  const Case cases[] = {
      {5, 12, 5, 12},
      {0xFFFFFFFFull, 1, 0xFFFFFFFFull, 1},
      {(1ull << 32) + 7, (1ull << 33) + 9, 7, 9},  // only the low 32 bits travel
  };
  for (const auto& c : cases) {
    worker->set_progress(c.done, c.total);
    ASSERT_TRUE(host->get_progress(&done, &total));
    EXPECT_EQ(done, c.read_done);
    EXPECT_EQ(total, c.read_total);
  }
  // Each complete write leaves the counters equal and even.
  EXPECT_EQ(host->block()->progress_write_counter, host->block()->progress_commit_counter);
  // Each of the three writes advanced both counters by 2, giving 6.
  EXPECT_EQ(host->block()->progress_write_counter, 2u * 3);
}

TEST(AsyncRecords, ReadsRefuseRecordsUnderWrite) {
  auto [host, worker] = open_pair();
  worker->set_progress(3, 4);
  host->cancell_job();
  AsyncBlock* block = host->block();
  struct Case {
    const char* what;
    uint32_t write, commit;
  };
  // Any odd write counter, or write and commit counters that differ, makes a read fail.
  const Case cases[] = {
      {"write under way", 5, 4},
      {"counters disagree", 6, 4},
      {"odd and equal", 5, 5},
  };
  for (const auto& c : cases) {
    const uint32_t saved_cw = block->cancel_write_counter, saved_cc = block->cancel_commit_counter;
    const uint32_t saved_pw = block->progress_write_counter, saved_pc = block->progress_commit_counter;
    block->cancel_write_counter = c.write;
    block->cancel_commit_counter = c.commit;
    block->progress_write_counter = c.write;
    block->progress_commit_counter = c.commit;
    bool cancelled = false;
    unsigned long long done = 77, total = 88;
    EXPECT_FALSE(worker->is_job_cancelled(&cancelled)) << c.what;
    EXPECT_FALSE(cancelled) << c.what;
    EXPECT_FALSE(host->get_progress(&done, &total)) << c.what;
    // A refused read leaves the caller's outputs as they were.
    EXPECT_EQ(done, 77u) << c.what;
    EXPECT_EQ(total, 88u) << c.what;
    // The saved counters are put back so the next case starts from a consistent record.
    block->cancel_write_counter = saved_cw;
    block->cancel_commit_counter = saved_cc;
    block->progress_write_counter = saved_pw;
    block->progress_commit_counter = saved_pc;
  }
  // Counters wrap at 2^32 and still read.
  block->progress_write_counter = block->progress_commit_counter = 0xFFFFFFFEu;
  worker->set_progress(1, 2);
  EXPECT_EQ(block->progress_write_counter, 0u);
  unsigned long long done = 0, total = 0;
  EXPECT_TRUE(host->get_progress(&done, &total));
  EXPECT_EQ(total, 2u);
}

TEST(AsyncRecords, OverlappingCancelWritersNeverLeaveTheRecordUnreadable) {
  auto [host, worker] = open_pair();
  constexpr int kWrites = 200000;
  std::thread canceller([&] {
    for (int i = 0; i < kWrites; ++i) host->cancell_job();
  });
  std::thread resetter([&] {
    for (int i = 0; i < kWrites; ++i) worker->reset_cancellation();
  });
  canceller.join();
  resetter.join();
  const AsyncBlock* block = host->block();
  EXPECT_EQ(block->cancel_write_counter, block->cancel_commit_counter);
  // 2 * kWrites writes at 2 counts each gives 4 * kWrites.
  EXPECT_EQ(block->cancel_write_counter, 4u * kWrites);
  bool cancelled = false;
  EXPECT_TRUE(worker->is_job_cancelled(&cancelled));
  host->cancell_job();
  ASSERT_TRUE(worker->is_job_cancelled(&cancelled));
  EXPECT_TRUE(cancelled);
}

TEST(AsyncRecords, ConcurrentReaderNeverSeesATornProgressPair) {
  auto [host, worker] = open_pair();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Every write keeps total = 3 * done + 1, so a pair taken from two different writes would
    // break that relation.
    for (uint32_t i = 1; i < 2000000; ++i) worker->set_progress(i, 3ull * i + 1);
    writing = false;
  });
  unsigned long long consistent = 0, torn = 0;
  while (writing) {
    unsigned long long done = 0, total = 0;
    if (host->get_progress(&done, &total)) {
      ++consistent;
      // (0, 0) is accepted because the block reads so before the first write.
      if (total != 3 * done + 1 && !(done == 0 && total == 0)) ++torn;
    }
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  unsigned long long done = 0, total = 0;
  ASSERT_TRUE(host->get_progress(&done, &total));
  EXPECT_EQ(total, 3 * done + 1);
  (void)consistent;
}

TEST(AsyncHeartbeat, SeenOnlyWhenTheValueChanged) {
  auto [host, worker] = open_pair();
  EXPECT_FALSE(worker->host_heartbeat_happened()) << "fresh block, no beat yet";
  AsyncBlock* block = host->block();
  struct Step {
    int64_t value;
    bool happened;
  };
  // A beat counts only when the value differs from the last one this worker saw. Going back from 6
  // to 5 counts too.
  const Step steps[] = {{5, true}, {5, false}, {6, true}, {6, false}, {5, true}};
  for (const auto& s : steps) {
    block->heartbeat = s.value;
    EXPECT_EQ(worker->host_heartbeat_happened(), s.happened) << s.value;
  }
  // Real beats draw from 0 to 1,000,000.
  for (int i = 0; i < 20; ++i) {
    host->make_host_heartbeat();
    EXPECT_GE(block->heartbeat, 0);
    EXPECT_LE(block->heartbeat, 1000000);
  }
  // The first call takes up any change left by the loop, so the second has nothing new to see.
  worker->host_heartbeat_happened();
  EXPECT_FALSE(worker->host_heartbeat_happened());
}

TEST(AsyncOpening, RefusesMissingOrForeignObjects) {
  auto host = *AsyncElements::create();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"no name", {}},
      {"missing object", {"/hb_doesnotexist0000000000000", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(AsyncElements::create_from_command_line_arguments(c.arguments).has_value()) << c.what;
  }
  // After the host's block is gone, its name no longer exists.
  const auto name = host->get_object_names()[0];
  host.reset();
  EXPECT_FALSE(shm_exists(name));
}

}  // namespace
}  // namespace kesto::ipc_test
