// The worker manager against real worker processes (the stub worker): calls,
// cancel and progress, heartbeat, and the fault scenarios, each ending within
// bounded time with every worker killed and reaped and no object left behind.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_engine/interface.h"
#include "ipc_test_support.h"
#include "logsink/capture_sink.h"

namespace kesto::ipc_test {
namespace {

using ipc_engine::worker_manager::Interface;

// The reply callback is a plain function: it copies into the calling thread's
// slot.
thread_local std::string reply_slot;
thread_local int reply_calls = 0;
void store_reply(char* buffer) {
  ++reply_calls;
  reply_slot.assign(buffer, kHeaderSize + payload_length(buffer));
}

struct CallResult {
  bool ok;
  std::string reply;  // header and payload, empty when the callback never ran
  double seconds;
};

// How a request reaches the data buffer: copied by the library, or written
// there by the caller's callback.
enum class Road { copied, in_place };

// Writes the request held by `context` (a std::vector<char>) in place.
bool write_request(char* buffer, unsigned long long size, void* context) {
  const auto& request = *static_cast<const std::vector<char>*>(context);
  if (size != request.size()) return false;
  std::memcpy(buffer, request.data(), request.size());
  return true;
}

CallResult call(Interface& manager, char command, const std::string& payload = {}, Road road = Road::copied) {
  reply_slot.clear();
  reply_calls = 0;
  auto request = make_request(command, payload);
  const auto start = Clock::now();
  const bool ok = road == Road::copied
                      ? manager.raw_remote_call(request.data(), request.size(), store_reply, nullptr)
                      : manager.raw_remote_call_in_place(request.size(), write_request, &request, store_reply);
  EXPECT_LE(reply_calls, 1);
  return {ok, reply_slot, seconds_since(start)};
}

bool is_echo_of(const CallResult& result, const std::string& payload) {
  return result.ok && result.reply.size() == kHeaderSize + payload.size() && result.reply[0] == kReplied &&
         result.reply.substr(kHeaderSize) == inverted(payload);
}

class ManagerTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    manager_.set_timings(test_timings());
  }
  void TearDown() override {
    while (manager_.get_plugin_count() > 0) manager_.plugin_stopped();
    IpcTest::TearDown();
  }

  Interface manager_;
};

TEST_F(ManagerTest, RequestsGoInAndRepliesComeBack) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  EXPECT_EQ(manager_.get_plugin_count(), 1);
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const Road road : {Road::copied, Road::in_place}) {
    for (const std::string& payload : {std::string(), std::string("hello worker"), large}) {
      const auto result = call(manager_, kEcho, payload, road);
      EXPECT_TRUE(is_echo_of(result, payload)) << payload.size() << (road == Road::in_place ? " in place" : "");
    }
  }
  ASSERT_EQ(report().started.size(), 1u);
  const StubWorker worker = report().started[0];
  EXPECT_TRUE(manager_.is_worker_alive());

  manager_.plugin_stopped();
  EXPECT_EQ(manager_.get_plugin_count(), 0);
  EXPECT_FALSE(manager_.is_worker_alive());
  EXPECT_FALSE(process_exists(worker.pid)) << "worker not killed and reaped";
  for (auto& name : report().all_names()) EXPECT_FALSE(shm_exists(name));
  unsigned long long done = 1, total = 1;
  EXPECT_FALSE(manager_.get_progress(&done, &total));
}

TEST_F(ManagerTest, CancelAndProgressCrossDuringACall) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  CallResult result{};
  std::thread caller([&] { result = call(manager_, kCancellable); });
  unsigned long long done = 0, total = 0;
  const bool progressed = wait_until(
      [&] { return manager_.get_progress(&done, &total) && done >= 10 && total == kCancellableSteps; },
      milliseconds(5000));
  EXPECT_TRUE(progressed);
  EXPECT_TRUE(manager_.cancel_job());
  caller.join();
  ASSERT_TRUE(result.ok);
  ASSERT_EQ(result.reply.size(), kHeaderSize + sizeof(uint32_t));
  EXPECT_EQ(result.reply[0], kCancelled);
  uint32_t stopped_at = 0;
  std::memcpy(&stopped_at, result.reply.data() + kHeaderSize, sizeof(stopped_at));
  EXPECT_GE(stopped_at, done);
  EXPECT_LT(stopped_at, kCancellableSteps);
  // The cancel request applied to that job only.
  const auto next = call(manager_, kEcho, "after cancel");
  EXPECT_TRUE(is_echo_of(next, "after cancel"));
}

TEST_F(ManagerTest, HeartbeatKeepsTheWorkerAliveAndItsAbsenceEndsIt) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(wait_until([&] { return report().started.size() == 1; }, milliseconds(5000)));
  const StubWorker first = report().started[0];
  // Several idle limits pass without a job.
  std::this_thread::sleep_for(test_timings().idle_limit * 3);
  EXPECT_TRUE(manager_.is_worker_alive());

  const auto stopped = Clock::now();
  manager_.stop_heartbeat_blocking();
  EXPECT_LT(seconds_since(stopped), 1.0) << "heartbeat thread slow to stop";
  ASSERT_TRUE(wait_until([&] { return !manager_.is_worker_alive(); }, milliseconds(10000)));
  EXPECT_GE(seconds_since(stopped), 0.6);
  EXPECT_TRUE(report().has_line("exit " + std::to_string(first.pid) + " 0 idle"));
  for (auto* name : {&first.data_buffer, &first.control_block, &first.async_block})
    EXPECT_FALSE(shm_exists(*name)) << "a worker that ends by itself removes the names";

  // The next call finds the worker gone and starts a new one first.
  const auto result = call(manager_, kEcho, "again");
  EXPECT_TRUE(is_echo_of(result, "again"));
  ASSERT_EQ(report().started.size(), 2u);
  EXPECT_NE(report().started[1].data_buffer, first.data_buffer);
}

// How each misbehaving worker ends. In every case the call returns within
// bounded time, the misbehaving process is killed and reaped, and whether the
// next call works tells whether the replacement can serve.
TEST_F(ManagerTest, FaultScenariosEndBoundedAndRecover) {
  const milliseconds slice = test_timings().reply_slice;
  const double all_slices = std::chrono::duration<double>(slice * test_timings().reply_slices).count();
  struct Case {
    const char* what;
    const char* mode;   // stub start-up mode, nullptr for serving
    bool missing_path;  // worker program that does not exist
    char command;
    double min_seconds;
    bool next_call_works;
    Road road = Road::copied;
  };
  const Case cases[] = {
      {"hang", nullptr, false, kHang, all_slices * 0.95, true},
      {"die holding the memory mutex", nullptr, false, kDieHoldingMutex, 0.0, true},
      {"die mid-reply", nullptr, false, kDieMidReply, 0.0, true},
      {"exit at once", "exit", false, kEcho, 0.0, false},
      {"never start", nullptr, true, kEcho, 0.0, false},
      {"hang, request written in place", nullptr, false, kHang, all_slices * 0.95, true, Road::in_place},
      {"die mid-reply, request written in place", nullptr, false, kDieMidReply, 0.0, true, Road::in_place},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mode) setenv(kStubModeVariable, c.mode, 1);
    const std::string path = c.missing_path ? folder_ + "/no-such-worker" : KESTO_IPC_STUB_WORKER;
    // A program that cannot be run is a failed start; the plug-in is counted.
    ASSERT_EQ(manager_.plugin_started(path.c_str(), false), !c.missing_path);
    wait_until([&] { return c.mode || c.missing_path || !report().started.empty(); }, milliseconds(5000));
    const auto before = report().started;

    Logging::CaptureLog log;
    const auto result = call(manager_, c.command, "payload of the faulty call", c.road);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.reply.empty()) << "reply callback ran for a failed call";
    EXPECT_GE(result.seconds, c.min_seconds);
    EXPECT_LT(result.seconds, all_slices * 3 + 5.0);
    EXPECT_TRUE(log.contains("Failed to get response from worker."));
    for (auto& worker : before) EXPECT_FALSE(process_exists(worker.pid)) << "old worker still there";

    const auto next = call(manager_, kEcho, "next", c.road);
    EXPECT_EQ(is_echo_of(next, "next"), c.next_call_works);
    if (c.next_call_works) {
      // The replacement runs on objects of its own.
      const auto after = report().started;
      ASSERT_GT(after.size(), before.size());
      for (auto& old : before) EXPECT_NE(after.back().data_buffer, old.data_buffer);
    }
    manager_.plugin_stopped();
    EXPECT_EQ(manager_.get_plugin_count(), 0);
    EXPECT_FALSE(manager_.is_worker_alive());
    for (auto& name : report().all_names()) EXPECT_FALSE(shm_exists(name)) << name;
    unsetenv(kStubModeVariable);
  }
}

// A job may run far longer than a hung worker is given, as long as the
// worker shows signs of work: CPU time within a single long step, or progress
// between steps. A worker that stops showing them is replaced.
TEST_F(ManagerTest, LongJobsAreWaitedForAndAWorkerThatStopsWorkingIsReplaced) {
  const milliseconds quiet = test_timings().reply_slice * test_timings().reply_slices;
  const double quiet_seconds = std::chrono::duration<double>(quiet).count();
  struct Case {
    const char* what;
    char command;
    milliseconds length;
    bool answered;
  };
  const Case cases[] = {
      {"one long computation, no progress", kBusy, quiet * 5, true},
      {"steps that report progress, no CPU time", kSteps, quiet * 5, true},
      {"computes, then hangs", kBusyThenHang, quiet * 3, false},
  };
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wait_until([&] { return !report().started.empty(); }, milliseconds(5000)));
    const auto before = report().started;
    const double length = std::chrono::duration<double>(c.length).count();
    Logging::CaptureLog log;
    const auto result = call(manager_, c.command, milliseconds_payload(static_cast<uint32_t>(c.length.count())));
    EXPECT_EQ(result.ok, c.answered);
    EXPECT_GE(result.seconds, length);
    if (c.answered) {
      ASSERT_EQ(result.reply.size(), kHeaderSize + sizeof(uint32_t));
      EXPECT_EQ(result.reply[0], kReplied);
      EXPECT_EQ(report().started.size(), before.size()) << "a working worker was replaced";
      EXPECT_TRUE(manager_.is_worker_alive());
      continue;
    }
    // Noticed once it has shown nothing for the hung worker's time.
    EXPECT_GE(result.seconds, length + quiet_seconds * 0.95);
    EXPECT_LT(result.seconds, length + quiet_seconds * 3 + 5.0);
    EXPECT_TRUE(log.contains("Worker showed no sign of work for 5 waits of 100 ms."));
    EXPECT_FALSE(process_exists(before.back().pid)) << "hung worker left running";
    EXPECT_TRUE(is_echo_of(call(manager_, kEcho, "replacement"), "replacement"));
  }
}

// The host's cancel ends a call within the grace time even while the worker
// is inside one long step, where it cannot see the request.
TEST_F(ManagerTest, CancelEndsACallWithinTheGraceEvenInsideALongStep) {
  const auto timings = test_timings();
  const milliseconds quiet = timings.reply_slice * timings.reply_slices;
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(wait_until([&] { return report().started.size() == 1; }, milliseconds(5000)));
  const StubWorker busy = report().started[0];
  std::atomic<bool> returned{false};
  CallResult result{};
  std::thread caller([&] {
    result = call(manager_, kBusy, milliseconds_payload(60000));
    returned = true;
  });
  std::this_thread::sleep_for(quiet * 2);
  const bool waited = !returned.load();
  const auto cancelled = Clock::now();
  EXPECT_TRUE(manager_.cancel_job());
  caller.join();
  EXPECT_TRUE(waited) << "the call gave up on a worker that was computing";
  EXPECT_FALSE(result.ok);
  const double grace = std::chrono::duration<double>(timings.cancel_grace).count();
  EXPECT_GE(seconds_since(cancelled), grace * 0.9);
  EXPECT_LT(seconds_since(cancelled), grace + 3.0);
  EXPECT_FALSE(process_exists(busy.pid)) << "the worker went on computing";
  EXPECT_TRUE(is_echo_of(call(manager_, kEcho, "after cancel"), "after cancel"));
}

TEST_F(ManagerTest, SecondPluginStoppingLeavesTheWorkerServingTheFirst) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(wait_until([&] { return report().started.size() == 1; }, milliseconds(5000)));
  EXPECT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false)) << "counts and reports the running worker";
  EXPECT_EQ(manager_.get_plugin_count(), 2);
  EXPECT_TRUE(manager_.plugin_stopped());
  EXPECT_EQ(manager_.get_plugin_count(), 1);
  EXPECT_TRUE(manager_.is_worker_alive());

  const auto result = call(manager_, kEcho, "still served");
  EXPECT_TRUE(is_echo_of(result, "still served"));
  ASSERT_EQ(report().started.size(), 1u) << "one worker for both plug-ins, not restarted";

  manager_.plugin_stopped();
  EXPECT_FALSE(manager_.is_worker_alive());
  EXPECT_FALSE(process_exists(report().started[0].pid));
}

TEST_F(ManagerTest, RestartWithTwoPluginsReplacesAHungWorker) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(wait_until([&] { return report().started.size() == 1; }, milliseconds(5000)));
  const StubWorker hung = report().started[0];

  EXPECT_FALSE(call(manager_, kHang).ok);
  EXPECT_FALSE(process_exists(hung.pid)) << "hung worker left running";
  EXPECT_EQ(manager_.get_plugin_count(), 2);
  const auto result = call(manager_, kEcho, "fresh");
  EXPECT_TRUE(is_echo_of(result, "fresh"));
  ASSERT_EQ(report().started.size(), 2u);
  const StubWorker fresh = report().started[1];
  EXPECT_NE(fresh.data_buffer, hung.data_buffer);
  EXPECT_NE(fresh.async_block, hung.async_block);
  for (auto* name : {&hung.data_buffer, &hung.control_block, &hung.async_block}) EXPECT_FALSE(shm_exists(*name));
}

TEST_F(ManagerTest, WorkerEndedBetweenCallsIsReplacedBeforeTheRequest) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(is_echo_of(call(manager_, kEcho, "one"), "one"));
  // A request written in place goes into the replacement's buffer too.
  std::size_t workers = 1;
  for (const Road road : {Road::copied, Road::in_place}) {
    SCOPED_TRACE(road == Road::copied ? "copied" : "in place");
    const StubWorker ended = report().started.at(workers - 1);
    kill(ended.pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !manager_.is_worker_alive(); }, milliseconds(5000)));

    Logging::CaptureLog log;
    const auto result = call(manager_, kEcho, "two", road);
    EXPECT_TRUE(is_echo_of(result, "two"));
    EXPECT_FALSE(log.contains("Failed to get response from worker."));
    ASSERT_EQ(report().started.size(), ++workers);
    EXPECT_FALSE(shm_exists(ended.data_buffer));
  }
}

// A request writer that answers false: nothing is signalled, the reply
// callback does not run, the worker is kept, and the next call is answered
// with its own reply.
TEST_F(ManagerTest, ARequestWriterThatRefusesSendsNothingAndKeepsTheWorker) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(is_echo_of(call(manager_, kEcho, "warm", Road::in_place), "warm"));
  // The refusing writer leaves a complete request behind: sent anyway, it
  // would be answered.
  auto unsent = make_request(kEcho, "never sent");
  auto refuse = [](char* buffer, unsigned long long size, void* context) {
    write_request(buffer, size, context);
    return false;
  };
  reply_calls = 0;
  Logging::CaptureLog log;
  EXPECT_FALSE(manager_.raw_remote_call_in_place(unsent.size(), refuse, &unsent, store_reply));
  EXPECT_EQ(reply_calls, 0);
  EXPECT_TRUE(log.contains("Remote call not sent: the request could not be written into the data buffer."));
  EXPECT_FALSE(log.contains("Failed to get response from worker."));
  EXPECT_TRUE(manager_.is_worker_alive());

  for (const Road road : {Road::in_place, Road::copied}) {
    EXPECT_TRUE(is_echo_of(call(manager_, kEcho, "next", road), "next"));
  }
  EXPECT_EQ(report().started.size(), 1u) << "a request never sent restarted the worker";
}

TEST_F(ManagerTest, LeftOverReplyFlagIsNotTakenForTheReply) {
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(is_echo_of(call(manager_, kEcho, "warm"), "warm"));
  // As if an earlier worker had answered after its call was given up.
  auto* block = manager_.channel()->control_block();
  pthread_mutex_lock(&block->processing_finished_mutex);
  block->processing_finished_flag = 1;
  pthread_mutex_unlock(&block->processing_finished_mutex);

  const auto result = call(manager_, kEcho, "the real reply");
  EXPECT_TRUE(is_echo_of(result, "the real reply")) << "got " << result.reply.substr(0, 1);
}

TEST_F(ManagerTest, TwoIndependentHostsAtOnce) {
  Interface other;
  other.set_timings(test_timings());
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(other.plugin_started(KESTO_IPC_STUB_WORKER, false));
  std::atomic<int> wrong{0};
  auto run = [&](Interface& host, const std::string& tag) {
    for (int i = 0; i < 25; ++i) {
      const std::string payload = tag + std::to_string(i);
      if (!is_echo_of(call(host, kEcho, payload), payload)) ++wrong;
    }
  };
  std::thread a([&] { run(manager_, "host A "); });
  std::thread b([&] { run(other, "host B "); });
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto workers = report().started;
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_NE(workers[0].pid, workers[1].pid);
  EXPECT_NE(workers[0].data_buffer, workers[1].data_buffer);
  EXPECT_NE(workers[0].control_block, workers[1].control_block);
  EXPECT_NE(workers[0].async_block, workers[1].async_block);
  other.plugin_stopped();
}

TEST_F(ManagerTest, MisuseIsRefusedWithoutCrashOrRestart) {
  unsigned long long done = 11, total = 12;
  EXPECT_FALSE(manager_.cancel_job()) << "no worker started";
  EXPECT_FALSE(manager_.get_progress(&done, &total));
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(total, 12u);
  manager_.stop_heartbeat_blocking();  // no thread: returns at once
  EXPECT_FALSE(call(manager_, kEcho, "nobody counted").ok);
  EXPECT_TRUE(report().started.empty()) << "a call without a plug-in started a worker";

  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(is_echo_of(call(manager_, kEcho, "first"), "first"));
  const auto request = make_request(kEcho, "x");
  struct Case {
    const char* what;
    const char* data;
    unsigned long long size;
    void (*reply)(char*);
  };
  const Case cases[] = {
      {"no reply callback", request.data(), request.size(), nullptr},
      {"larger than the data buffer", request.data(), ipc_engine::utils::kDataBufferSize + 1, store_reply},
      {"no data", nullptr, 10, store_reply},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(manager_.raw_remote_call(c.data, c.size, c.reply, nullptr)) << c.what;
  }
  auto in_place_request = make_request(kEcho, "x");
  struct InPlaceCase {
    const char* what;
    unsigned long long size;
    bool (*write)(char*, unsigned long long, void*);
    void (*reply)(char*);
  };
  const InPlaceCase in_place_cases[] = {
      {"in place: no reply callback", in_place_request.size(), write_request, nullptr},
      {"in place: no writer", in_place_request.size(), nullptr, store_reply},
      {"in place: larger than the data buffer", ipc_engine::utils::kDataBufferSize + 1, write_request, store_reply},
  };
  for (const auto& c : in_place_cases) {
    EXPECT_FALSE(manager_.raw_remote_call_in_place(c.size, c.write, &in_place_request, c.reply)) << c.what;
  }
  EXPECT_TRUE(is_echo_of(call(manager_, kEcho, "second"), "second"));
  EXPECT_EQ(report().started.size(), 1u) << "refused calls restarted the worker";

  manager_.plugin_stopped();
  EXPECT_TRUE(manager_.plugin_stopped()) << "stop below zero";
  EXPECT_EQ(manager_.get_plugin_count(), -1);
  EXPECT_FALSE(manager_.is_worker_alive());
}

// A worker program that is missing or not executable: the start answers
// false and says which path it tried; nothing afterwards is taken for a
// running worker, and a later start with the program in place works.
TEST_F(ManagerTest, WorkerProgramThatCannotBeRunFailsTheStart) {
  const std::string missing = folder_ + "/graph_worker_missing";
  const std::string not_executable = folder_ + "/graph_worker_not_executable";
  std::filesystem::copy_file(KESTO_IPC_STUB_WORKER, not_executable);
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const std::string& path : {missing, not_executable}) {
    SCOPED_TRACE(path);
    Logging::CaptureLog log;
    EXPECT_FALSE(manager_.plugin_started(path.c_str(), false));
    EXPECT_TRUE(log.contains("Could not create a process with a command: " + path));
    EXPECT_TRUE(log.contains("The worker could not be loaded because the child process did not start"));
    EXPECT_FALSE(manager_.is_worker_alive());
    // A second plug-in is not told that a worker runs.
    EXPECT_FALSE(manager_.plugin_started(path.c_str(), false));
    EXPECT_FALSE(log.contains("The worker process is already running."));
    while (manager_.get_plugin_count() > 0) manager_.plugin_stopped();
  }
  EXPECT_TRUE(report().started.empty());
  ASSERT_TRUE(manager_.plugin_started(KESTO_IPC_STUB_WORKER, false));
  EXPECT_TRUE(is_echo_of(call(manager_, kEcho, "after"), "after"));
}

TEST_F(ManagerTest, DestructionJoinsTheHeartbeatPromptly) {
  auto timings = test_timings();
  timings.heartbeat_period = std::chrono::seconds(30);
  auto host = std::make_unique<Interface>();
  host->set_timings(timings);
  ASSERT_TRUE(host->plugin_started(KESTO_IPC_STUB_WORKER, false));
  ASSERT_TRUE(wait_until([&] { return report().started.size() == 1; }, milliseconds(5000)));
  const auto start = Clock::now();
  // Destroyed with a plug-in still counted and its heartbeat thread running.
  host.reset();
  EXPECT_LT(seconds_since(start), 3.0);
  // The names went with the host's objects; the fixture kills the worker.
  for (auto& name : report().all_names()) EXPECT_FALSE(shm_exists(name));
}

}  // namespace
}  // namespace kesto::ipc_test
