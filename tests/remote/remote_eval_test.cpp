// A host built on libengine_slim has a real graph_worker evaluate its
// graphs: the results equal the in-process results byte for byte, progress
// and cancel requests cross, a worker killed mid-evaluation is replaced, and
// no shared-memory object outlives the last world object.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client/ipc_evaluator.h"
#include "ipc/client/ipc_manager.h"
#include "computation_graph/ops/filter_ops.h"
#include "ipc_engine/async_elements.h"
#include "ipc_engine/communication_elements.h"
#include "models/kesto_world.h"
#include "remote_graphs.h"
#include "scoped_timings.h"

namespace {

namespace fs = std::filesystem;
using kesto::ipc::IpcEvaluator;
using kesto::workload_management::KestoWorld;

class Progress final : public kesto::ml_core::ProgressCallback {
 public:
  bool is_cancelled() override { return cancel.load(); }
  void on_progress() override {
    calls.fetch_add(1);
    last_processed.store(processed);
    last_total.store(total);
  }
  std::atomic<bool> cancel{false};
  std::atomic<int> calls{0};
  std::atomic<int> last_processed{0};
  std::atomic<int> last_total{0};
};

struct WorkerProcess {
  pid_t pid = 0;
  std::vector<std::string> arguments;
};

// The graph_worker processes this test process started.
std::vector<WorkerProcess> worker_children() {
  std::vector<WorkerProcess> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(cmdline, argument, '\0')) arguments.push_back(argument);
    if (arguments.empty() || arguments[0].find("graph_worker_") == std::string::npos) continue;
    found.push_back({static_cast<pid_t>(std::stoi(name)), arguments});
  }
  return found;
}

// The shared-memory objects named on a worker's command line.
std::vector<std::string> object_names(const WorkerProcess& worker) {
  return {worker.arguments.at(1), worker.arguments.at(2), worker.arguments.at(5)};
}

bool object_exists(const std::string& name) { return fs::exists("/dev/shm" + name); }

// Additions in a slow graph to start from; the test lengthens it on fast machines.
constexpr int kLongGraph = 300;

void expect_equal_to_in_process(const std::string& name, const kesto::ipc::EvaluationResult& result) {
  SCOPED_TRACE(name);
  kesto::testing::StoredResult expected;
  ASSERT_TRUE(kesto::testing::read_stored_result(std::string(KESTO_REMOTE_EXPECTATIONS) + "/" + name + ".result",
                                                 &expected));
  ASSERT_EQ(result.status, 0);
  ASSERT_TRUE(result.value);
  const auto& memory = *result.value;
  EXPECT_TRUE(memory.get_hash() == expected.hash);
  EXPECT_EQ(memory.get_type(), expected.type);
  EXPECT_EQ(memory.get_order(), expected.order);
  EXPECT_EQ(memory.get_color_format(), expected.color_format);
  EXPECT_EQ(memory.get_value_range(), expected.value_range);
  EXPECT_EQ(memory.get_memory_sizes(), expected.sizes);
  ASSERT_EQ(static_cast<std::size_t>(memory.get_memory_size()), expected.bytes.size());
  EXPECT_EQ(std::memcmp(memory.get_data_ptr(), expected.bytes.data(), expected.bytes.size()), 0);
}

TEST(RemoteEvaluation, ResultsEqualInProcessEvaluationByteForByte) {
  KestoWorld world;
  for (const auto& graph : kesto::testing::remote_graphs()) {
    IpcEvaluator evaluator(graph.build());
    expect_equal_to_in_process(graph.name, evaluator.evaluateToRawMemory());
    // An evaluator can be used again; the graph is sent again.
    expect_equal_to_in_process(graph.name, evaluator.evaluateToRawMemory(std::make_shared<Progress>()));
  }
}

#ifdef KESTO_REMOTE_INFERENCE
TEST(RemoteEvaluation, InferenceGraphEqualsInProcessEvaluation) {
  KestoWorld world;
  IpcEvaluator evaluator(kesto::testing::inference_graph(KESTO_REMOTE_EXPECTATIONS));
  expect_equal_to_in_process("inference", evaluator.evaluateToRawMemory());
  // Again: the worker's result cache holds the model's outputs now.
  expect_equal_to_in_process("inference", evaluator.evaluateToRawMemory());
}

// A remote result is raw memory, so the text a model gives inside the worker
// reaches the host the way it reaches the next model: as the ids the prompt
// tokenizer makes of it. Same ids as in process means the worker decoded the
// same text.
TEST(RemoteEvaluation, ModelTextOutputGoesOnAsInProcess) {
  KestoWorld world;
  IpcEvaluator evaluator(kesto::testing::text_ids_graph(KESTO_REMOTE_EXPECTATIONS));
  expect_equal_to_in_process("text_ids", evaluator.evaluateToRawMemory());
  std::ifstream in(std::string(KESTO_REMOTE_EXPECTATIONS) + "/text.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(kesto::testing::kRemoteTextPrompt), std::string::npos) << text;
}
#endif

TEST(RemoteEvaluation, ProgressReachesTheHost) {
  KestoWorld world;
  auto progress = std::make_shared<Progress>();
  IpcEvaluator evaluator(kesto::testing::slow_graph(30));
  const auto result = evaluator.evaluateToRawMemory(progress);
  ASSERT_EQ(result.status, 0);
  EXPECT_GE(progress->calls.load(), 1);
  // The last poll runs after the worker's reply: every node is counted.
  EXPECT_EQ(progress->last_total.load(), 31);
  EXPECT_EQ(progress->last_processed.load(), 31);
  EXPECT_EQ(static_cast<const float*>(result.value->get_data_ptr())[0], 31.0f);
  // Nothing calls the callback once the evaluation has returned.
  const int calls = progress->calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(progress->calls.load(), calls);

  // The same evaluator reports the progress of its next evaluation too.
  auto again = std::make_shared<Progress>();
  ASSERT_EQ(evaluator.evaluateToRawMemory(again).status, 0);
  EXPECT_EQ(again->last_processed.load(), 31);
}

// With a hung worker given a tenth of a second, an evaluation that takes many
// times as long still finishes: the worker shows its progress all along.
TEST(RemoteEvaluation, LongEvaluationOutlastsTheTimeAHungWorkerIsGiven) {
  kesto::ipc_engine::utils::Timings timings;
  // A short time for a hung worker, so that even a fast machine's run of the
  // graph lasts many times as long.
  timings.reply_slice = std::chrono::milliseconds(50);
  timings.reply_slices = 2;
  const kesto::testing::ScopedTimings shortened(timings);
  KestoWorld world;
  auto progress = std::make_shared<Progress>();
  // The worker's start-up (loading its libraries may wait on the disk) stays
  // out of the measured call.
  IpcEvaluator warm(kesto::testing::slow_graph(1));
  ASSERT_EQ(warm.evaluateToRawMemory(progress).status, 0);
  // Machines differ many times over in speed: the chain grows until its run
  // lasts at least three times the time a hung worker is given.
  const auto long_enough = (timings.reply_slice * timings.reply_slices) * 3;
  std::chrono::steady_clock::duration took{};
  for (int length = kLongGraph; took <= long_enough && length <= 64 * kLongGraph; length *= 4) {
    IpcEvaluator slow(kesto::testing::slow_graph(length));
    const auto started = std::chrono::steady_clock::now();
    const auto result = slow.evaluateToRawMemory(progress);
    took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(result.status, 0) << length;
    EXPECT_EQ(static_cast<const float*>(result.value->get_data_ptr())[0], 1.0f + length);
  }
  EXPECT_GT(took, long_enough) << "too short to show anything: lengthen the graph";
  EXPECT_EQ(worker_children().size(), 1u);
}

// One node that computes for many times the time a hung worker is given,
// without any progress between nodes: the worker's CPU time shows it works.
TEST(RemoteEvaluation, SingleLongNodeOutlastsTheTimeAHungWorkerIsGiven) {
  kesto::ipc_engine::utils::Timings timings;
  timings.reply_slice = std::chrono::milliseconds(40);
  timings.reply_slices = 3;
  const kesto::testing::ScopedTimings shortened(timings);
  namespace ml = kesto::ml_core;
  KestoWorld world;
  auto image = std::make_shared<kesto::ops::RandOp>(std::vector<int64_t>{1, 3, 768, 768}, ml::BCHW, ml::CPU,
                                                     ml::FLOAT_32, ml::RGB, 3);
  auto progress = std::make_shared<Progress>();
  IpcEvaluator warm(kesto::testing::slow_graph(1));
  ASSERT_EQ(warm.evaluateToRawMemory(progress).status, 0);
  IpcEvaluator dilate(std::make_shared<kesto::ops::DilateOp>(image, 601));
  const auto started = std::chrono::steady_clock::now();
  const auto result = dilate.evaluateToRawMemory(progress);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.value->get_memory_sizes(), (std::vector<int64_t>{1, 3, 768, 768}));
  EXPECT_GT(took, (timings.reply_slice * timings.reply_slices) * 3) << "too short to show anything: enlarge the node";
  EXPECT_EQ(worker_children().size(), 1u);
}

// A worker that stops mid-evaluation (here it is frozen) shows no sign of
// work: the call gives up once a hung worker's time has passed, the worker
// is replaced, and the next evaluation succeeds.
TEST(RemoteEvaluation, WorkerThatStopsWorkingIsReplaced) {
  kesto::ipc_engine::utils::Timings timings;
  timings.reply_slice = std::chrono::milliseconds(100);
  timings.reply_slices = 5;
  const kesto::testing::ScopedTimings shortened(timings);
  KestoWorld world;
  auto progress = std::make_shared<Progress>();
  IpcEvaluator slow(kesto::testing::slow_graph(3000));
  auto pending = std::async(std::launch::async, [&] { return slow.evaluateToRawMemory(progress); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (progress->last_processed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto workers = worker_children();
  ASSERT_EQ(workers.size(), 1u);
  const auto old_names = object_names(workers[0]);
  ASSERT_EQ(kill(workers[0].pid, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const auto result = pending.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_EQ(result.status, 1);
  const double quiet = std::chrono::duration<double>(timings.reply_slice * timings.reply_slices).count();
  EXPECT_GE(seconds, quiet * 0.9);
  EXPECT_LT(seconds, quiet * 3 + 5.0);

  const auto graphs = kesto::testing::remote_graphs();
  IpcEvaluator next(graphs[1].build());
  expect_equal_to_in_process(graphs[1].name, next.evaluateToRawMemory());
  const auto now = worker_children();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].pid, workers[0].pid);
  for (const auto& name : old_names) EXPECT_FALSE(object_exists(name)) << name;
}

TEST(RemoteEvaluation, CancelMidGraphIsStatusTwoAndTheNextEvaluationIsUnaffected) {
  KestoWorld world;
  auto progress = std::make_shared<Progress>();
  progress->cancel = true;
  IpcEvaluator slow(kesto::testing::slow_graph(3000));
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled = slow.evaluateToRawMemory(progress);
  EXPECT_EQ(cancelled.status, 2);
  EXPECT_FALSE(cancelled.value);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_LT(progress->last_processed.load(), 3001);
  // The same evaluator forwards the cancel request of its next evaluation.
  EXPECT_EQ(slow.evaluateToRawMemory(progress).status, 2);

  // Right after, without waiting: no cancel of the last evaluation reaches
  // this one.
  const auto graphs = kesto::testing::remote_graphs();
  IpcEvaluator next(graphs[5].build());
  expect_equal_to_in_process(graphs[5].name, next.evaluateToRawMemory(std::make_shared<Progress>()));
}

TEST(RemoteEvaluation, WorkerKilledMidEvaluationIsRestartedAndTheNextCallSucceeds) {
  KestoWorld world;
  auto progress = std::make_shared<Progress>();
  IpcEvaluator slow(kesto::testing::slow_graph(3000));
  auto pending = std::async(std::launch::async, [&] { return slow.evaluateToRawMemory(progress); });
  // Wait until the worker is evaluating.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (progress->last_processed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto workers = worker_children();
  ASSERT_EQ(workers.size(), 1u);
  const auto old_names = object_names(workers[0]);
  ASSERT_EQ(kill(workers[0].pid, SIGKILL), 0);
  const auto result = pending.get();
  EXPECT_EQ(result.status, 1);

  const auto graphs = kesto::testing::remote_graphs();
  IpcEvaluator next(graphs[1].build());
  expect_equal_to_in_process(graphs[1].name, next.evaluateToRawMemory());
  const auto now = worker_children();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].pid, workers[0].pid);
  // The dead worker's objects were removed with it.
  for (const auto& name : old_names) EXPECT_FALSE(object_exists(name)) << name;
}

TEST(RemoteEvaluation, LastWorldReleasesTheWorkerAndALaterWorldStartsAnother) {
  const auto graphs = kesto::testing::remote_graphs();
  std::vector<std::string> names;
  {
    KestoWorld first;
    {
      KestoWorld second;
      EXPECT_FALSE(KestoWorld::is_ipc_initialized());
      IpcEvaluator evaluator(graphs[0].build());
      EXPECT_TRUE(KestoWorld::is_ipc_initialized());
      expect_equal_to_in_process(graphs[0].name, evaluator.evaluateToRawMemory());
      const auto workers = worker_children();
      ASSERT_EQ(workers.size(), 1u);
      names = object_names(workers[0]);
      for (const auto& name : names) EXPECT_TRUE(object_exists(name)) << name;
    }
    // One world is left: the worker stays.
    EXPECT_TRUE(KestoWorld::is_ipc_initialized());
    EXPECT_EQ(worker_children().size(), 1u);
  }
  EXPECT_FALSE(KestoWorld::is_ipc_initialized());
  for (const auto& name : names) EXPECT_FALSE(object_exists(name)) << name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!worker_children().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(worker_children().empty());

  // A host that starts again gets a working worker at its first call.
  KestoWorld again;
  IpcEvaluator evaluator(graphs[1].build());
  expect_equal_to_in_process(graphs[1].name, evaluator.evaluateToRawMemory());
}

TEST(RemoteEvaluation, EvaluatorWithoutWorldIsRefused) {
  try {
    IpcEvaluator evaluator(kesto::testing::remote_graphs()[0].build());
    FAIL() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Please add KestoWorld to the scope before using IpcEngine!");
  }
  EXPECT_FALSE(KestoWorld::is_ipc_initialized());
}

TEST(WorkerControlBinding, MissingLibraryAndMissingFunctionsFailCleanly) {
  kesto::ipc::IpcManager missing;
  missing.library_directory = "/nonexistent-folder-for-this-test";
  EXPECT_FALSE(missing.start_worker("/bin/true", false));
  EXPECT_FALSE(missing.start_was_called());

  // A library that offers start_worker and nothing else.
  kesto::ipc::IpcManager partial;
  partial.library_directory = KESTO_PARTIAL_WORKER_CONTROL_DIR;
  EXPECT_TRUE(partial.start_worker("/bin/true", false));
  EXPECT_TRUE(partial.start_was_called());
  const char request[8] = {};
  EXPECT_FALSE(partial.raw_remote_call(request, sizeof(request), [](char*) {}, nullptr));
  EXPECT_FALSE(partial.forget_worker());
  EXPECT_EQ(partial.get_plugin_count(), 0);
  EXPECT_FALSE(partial.is_worker_alive());
  unsigned long long done = 1;
  unsigned long long total = 1;
  EXPECT_FALSE(partial.get_progress(&done, &total));
  partial.cancel_job();
  partial.stop_heartbeat_blocking();
}

TEST(WorkerControlBinding, ConsoleFlagOnlyForTheValueOne) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {"0", false}, {"11", false}, {"true", false}, {"", false}, {nullptr, false}};
  for (const auto& [value, expected] : cases) {
    if (value) {
      setenv("KESTO_IPC_SHOW_CONSOLE", value, 1);
    } else {
      unsetenv("KESTO_IPC_SHOW_CONSOLE");
    }
    EXPECT_EQ(kesto::ipc::show_console_flag(), expected) << (value ? value : "(unset)");
  }
  unsetenv("KESTO_IPC_SHOW_CONSOLE");
}

TEST(WorkerControlBinding, WorkerLiesBesideTheSlimLibraryUnderItsVersionedName) {
  const fs::path path = kesto::ipc::worker_executable_path();
  EXPECT_EQ(path.filename().string(), KESTO_WORKER_FILE_NAME_FOR_TESTS);
  EXPECT_TRUE(fs::exists(path)) << path;
}

#ifdef KESTO_REMOTE_HOST_MEMORY
TEST(RemoteHostMemory, EachFetcherIsAskedForInTurnOnce) {
  KestoWorld world;
  std::shared_ptr<kesto::testing::TestFetcher> first;
  std::shared_ptr<kesto::testing::TestFetcher> second;
  IpcEvaluator evaluator(kesto::testing::two_fetched_images(&first, &second));
  expect_equal_to_in_process("two_fetchers", evaluator.evaluateToRawMemory(std::make_shared<Progress>()));
  EXPECT_EQ(first->fetches, 1);
  EXPECT_EQ(second->fetches, 1);
  // A new evaluation sends the graph again and asks again.
  expect_equal_to_in_process("two_fetchers", evaluator.evaluateToRawMemory());
  EXPECT_EQ(first->fetches, 2);
  EXPECT_EQ(second->fetches, 2);
}

TEST(RemoteHostMemory, FetchFailuresEndTheEvaluationAndTheNextOneWorks) {
  KestoWorld world;
  struct Case {
    const char* name;
    int status;
    bool deliver;
    int expected;
  };
  const std::vector<Case> cases = {
      {"cancelled by the host", 2, true, 2},
      {"error", 1, true, 1},
      {"error whose low byte reads as success", 256, true, 1},
      {"error whose low byte reads as missing memory", 3, true, 1},
      {"error of another value", 17, false, 1},
      {"success without memory (asked again, then given up)", 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<kesto::testing::TestFetcher> fetcher;
    IpcEvaluator evaluator(kesto::testing::host_road(kesto::testing::fetched_image(11, 13, 5, &fetcher)));
    fetcher->status = c.status;
    fetcher->deliver = c.deliver;
    const auto result = evaluator.evaluateToRawMemory(std::make_shared<Progress>());
    EXPECT_EQ(result.status, c.expected);
    EXPECT_FALSE(result.value);
    EXPECT_LE(fetcher->fetches, 2);
    fetcher->status = 0;
    fetcher->deliver = true;
    expect_equal_to_in_process("host_memory_fetcher", evaluator.evaluateToRawMemory());
  }

  // A fetch that throws passes its failure to the host; the evaluation's
  // threads and lock are released all the same.
  std::shared_ptr<kesto::testing::TestFetcher> fetcher;
  IpcEvaluator evaluator(kesto::testing::host_road(kesto::testing::fetched_image(11, 13, 5, &fetcher)));
  fetcher->throws = true;
  EXPECT_THROW(evaluator.evaluateToRawMemory(std::make_shared<Progress>()), std::runtime_error);
  fetcher->throws = false;
  expect_equal_to_in_process("host_memory_fetcher", evaluator.evaluateToRawMemory(std::make_shared<Progress>()));
}

// The graph sent to the worker carries each fetcher's metadata, asked again
// for every evaluation: a fetcher that no longer answers fails the call with
// the reason before anything is sent.
TEST(RemoteHostMemory, AFetcherThatStopsDescribingItsMemoryFailsTheCall) {
  KestoWorld world;
  std::shared_ptr<kesto::testing::TestFetcher> fetcher;
  IpcEvaluator evaluator(kesto::testing::host_road(kesto::testing::fetched_image(11, 13, 5, &fetcher)));
  fetcher->forgets_metadata = true;
  try {
    evaluator.evaluateToRawMemory(std::make_shared<Progress>());
    ADD_FAILURE() << "the evaluation did not fail";
  } catch (const std::invalid_argument& failure) {
    EXPECT_STREQ(failure.what(), "raw memory fetcher describes no memory");
  }
  EXPECT_EQ(fetcher->fetches, 0);
  fetcher->forgets_metadata = false;
  expect_equal_to_in_process("host_memory_fetcher", evaluator.evaluateToRawMemory(std::make_shared<Progress>()));
}
#endif

// Exit status of the worker run with `arguments` after its path.
int run_worker(const std::vector<std::string>& arguments) {
  const std::string path = kesto::ipc::worker_executable_path();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the worker on `arguments` without waiting for it.
pid_t spawn_worker(const std::vector<std::string>& arguments) {
  const std::string path = kesto::ipc::worker_executable_path();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

TEST(WorkerProgram, EndsWithStatusOneWithoutSignallingWhenTheBufferCannotBeReached) {
  using kesto::ipc_engine::utils::AsyncElements;
  using kesto::ipc_engine::utils::CommunicationElements;
  auto channel = CommunicationElements::create();
  auto async = AsyncElements::create();
  ASSERT_TRUE(channel && async);
  std::vector<std::string> arguments = (*channel)->all_object_names();
  for (const auto& name : (*async)->get_object_names()) arguments.push_back(name);
  const pid_t worker = spawn_worker(arguments);
  // A process that dies holding the memory mutex: the worker's next access
  // to the buffer is refused.
  const pid_t holder = fork();
  if (holder == 0) {
    pthread_mutex_lock(&(*channel)->control_block()->memory_mutex);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  ASSERT_TRUE((*channel)->signal_processing_request());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t ended = 0;
  while ((ended = waitpid(worker, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(worker, SIGKILL);
    waitpid(worker, &status, 0);
    FAIL() << "the worker went on without its data buffer";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The host is not told that a reply is in place.
  EXPECT_FALSE((*channel)->wait_for_processing_finished(std::chrono::milliseconds(100)));
}

// The host process is killed: its heartbeat stops, and the real worker ends
// by itself within the idle limit and removes the shared-memory objects,
// which nobody else is left to remove.
TEST(WorkerProgram, EndsByItselfWhenItsHostIsKilledAndLeavesNoObject) {
  using kesto::ipc_engine::utils::AsyncElements;
  using kesto::ipc_engine::utils::CommunicationElements;
  using kesto::ipc_engine::utils::Timings;
  Timings timings;
  timings.job_wait = std::chrono::milliseconds(200);
  timings.idle_limit = std::chrono::milliseconds(1000);
  const kesto::testing::ScopedTimings shortened(timings);
  // The worker outlives its host: it is handed to this process, which reaps it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t host = fork();
  if (host == 0) {
    // The host: makes the objects, starts the worker and beats until killed.
    close(pipe_ends[0]);
    auto channel = CommunicationElements::create();
    auto async = AsyncElements::create();
    if (!channel || !async) _exit(2);
    std::vector<std::string> arguments = (*channel)->all_object_names();
    for (const auto& name : (*async)->get_object_names()) arguments.push_back(name);
    const pid_t worker = spawn_worker(arguments);
    std::string message = std::to_string(worker);
    for (const auto& name : {arguments[0], arguments[1], arguments[4]}) message += " " + name;
    message += "\n";
    if (write(pipe_ends[1], message.data(), message.size()) != static_cast<ssize_t>(message.size())) _exit(3);
    for (;;) {
      (*async)->make_host_heartbeat();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  close(pipe_ends[1]);
  std::string message;
  char c = 0;
  while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') message += c;
  close(pipe_ends[0]);
  std::istringstream fields(message);
  pid_t worker = 0;
  std::vector<std::string> names(3);
  fields >> worker >> names[0] >> names[1] >> names[2];
  auto reap = [](pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t ended = 0;
    while ((ended = waitpid(pid, status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended == pid;
  };
  int status = 0;
  if (!fields || worker <= 0) {
    kill(host, SIGKILL);
    waitpid(host, &status, 0);
    FAIL() << "the host did not start the worker: " << message;
  }

  // While the host beats, several idle limits pass and the worker stays
  // (it is the host's child until the host dies).
  std::this_thread::sleep_for(timings.idle_limit * 3);
  std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  ASSERT_NE(close_paren, std::string::npos) << "the worker ended beside a live host";
  EXPECT_NE(line.at(close_paren + 2), 'Z') << "the worker ended beside a live host";
  for (const auto& name : names) EXPECT_TRUE(object_exists(name)) << name;

  ASSERT_EQ(kill(host, SIGKILL), 0);
  ASSERT_EQ(waitpid(host, &status, 0), host);
  const auto killed = std::chrono::steady_clock::now();
  const bool ended = reap(worker, std::chrono::seconds(30), &status);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  if (!ended) {
    kill(worker, SIGKILL);
    waitpid(worker, &status, 0);
    FAIL() << "the worker did not end after its host was killed";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Ten to fifteen seconds with the product's timings: the idle limit plus
  // at most one wait for a job.
  const double idle = std::chrono::duration<double>(timings.idle_limit).count();
  const double wait = std::chrono::duration<double>(timings.job_wait).count();
  EXPECT_GE(seconds, (idle - wait) * 0.9);
  EXPECT_LT(seconds, idle + wait + 5.0);
  for (const auto& name : names) EXPECT_FALSE(object_exists(name)) << name << " left behind";
  // Nor any object of its own.
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    EXPECT_EQ(entry.path().filename().string().find(std::to_string(worker)), std::string::npos) << entry.path();
  }
}

TEST(WorkerProgram, RefusesCommandLinesWithoutAHost) {
  // Seven arguments naming objects that do not exist, and too few arguments.
  EXPECT_EQ(run_worker({"/mm_none0000000000000000000000", "/cm_none0000000000000000000000", "dummy name",
                        "dummy name", "/hb_none0000000000000000000000", ""}),
            1);
  EXPECT_EQ(run_worker({"/mm_none0000000000000000000000"}), 1);
  EXPECT_EQ(run_worker({}), 1);
}

}  // namespace
