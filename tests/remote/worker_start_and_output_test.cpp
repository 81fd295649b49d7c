// The worker as a host developer meets it: a graph_worker that is missing or
// cannot be run makes the evaluator's construction fail and the log say which
// path was tried; a running worker keeps the host's console quiet and leaves
// a log file behind only when it has something at warning level to say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client/ipc_evaluator.h"
#include "ipc/client/ipc_manager.h"
#include "ipc_engine/utils.h"
#include "ml_core/progress.h"
#include "models/kesto_world.h"
#include "remote_graphs.h"
#include "scoped_timings.h"

namespace {

namespace fs = std::filesystem;
using kesto::ipc::IpcEvaluator;
using kesto::workload_management::KestoWorld;

// Reads the whole file as raw bytes; when the file cannot be opened the stream yields nothing, so
// the result is an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the edited pattern is
// the folder's name; failure gives an empty path, which every caller checks with
// ASSERT_FALSE(empty()).
fs::path make_folder(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Output of a shell command, standard error included.
std::string run(const std::string& command) {
  std::string out;
  // Appending 2>&1 merges the host's standard error into the pipe, so the checks below see the
  // engine's log lines as well as its printf output; a failed popen gives an empty string.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, got);
  pclose(pipe);
  return out;
}

// Reports cancellation from the very first check, so an evaluation given this callback ends
// cancelled; RunsWithWarningsKeepOneLogFileEach expects status 2 from it.
class CancellingProgress final : public kesto::ml_core::ProgressCallback {
 public:
  bool is_cancelled() override { return true; }
  void on_progress() override {}
};

TEST(WorkerStart, MissingOrNonExecutableWorkerFailsTheEvaluatorNamingThePath) {
  const fs::path built = kesto::ipc::get_library_directory();
  const std::string worker_name = fs::path(kesto::ipc::worker_executable_path()).filename();
  // Two cases: false copies no worker at all, true copies it without any execute bit; both must
  // fail the same way.
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "worker without its run bit" : "worker missing");
    const fs::path folder = make_folder("kesto-worker-start");
    ASSERT_FALSE(folder.empty());
    // The host sees only these libraries and its own copy; the path expected below is
    // folder/worker_name, so the host looks for the worker in this folder.
    for (const char* library : {"libengine_slim.so", "liblogsink.so", "libworker_control.so"}) {
      fs::copy_file(built / library, folder / library);
    }
    fs::copy_file(KESTO_WORLD_HOST, folder / "world_host");
    if (present) {
      fs::copy_file(built / worker_name, folder / worker_name);
      // fs::permissions replaces the bits by default, so the copy keeps only owner read and write
      // and cannot be executed.
      fs::permissions(folder / worker_name, fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string output =
        run("LD_LIBRARY_PATH='" + folder.string() + "' '" + (folder / "world_host").string() + "'");
    EXPECT_NE(output.find("refused: Failed to initialize IPC!"), std::string::npos) << output;
    EXPECT_NE(output.find("Could not create a process with a command: " + (folder / worker_name).string()),
              std::string::npos)
        << output;
    // The constructor must throw, so the evaluation line never prints, no running worker is
    // reported, and IPC stays uninitialised.
    EXPECT_EQ(output.find("evaluator built"), std::string::npos) << output;
    EXPECT_EQ(output.find("The worker process is already running."), std::string::npos) << output;
    EXPECT_NE(output.find("initialised: 0"), std::string::npos) << output;
    // The error_code overload keeps a failed cleanup from throwing out of the test.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// Each test gets its own temporary folder (the worker inherits TMPDIR, so its
// "kesto-logs" lands there) and the host's standard error goes to a file.
class WorkerOutput : public ::testing::Test {
 protected:
  // TMPDIR is set before any worker starts so its log folder lands here; stderr is flushed before
  // the dup so earlier buffered output still reaches the real console.
  void SetUp() override {
    folder_ = make_folder("kesto-worker-output");
    ASSERT_FALSE(folder_.empty());
    setenv("TMPDIR", folder_.c_str(), 1);
    std::fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    const int capture = ::open((folder_ / "host-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    // After dup2, descriptor 2 writes to the capture file; the extra descriptor from open is
    // closed because descriptor 2 now holds the file.
    dup2(capture, STDERR_FILENO);
    close(capture);
  }
  void TearDown() override {
    restore_stderr();
    unsetenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void restore_stderr() {
    // Resetting saved_stderr_ to -1 makes repeat calls no-ops, since both host_stderr and TearDown
    // call this.
    if (saved_stderr_ < 0) return;
    std::fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    saved_stderr_ = -1;
  }
  // Restoring first flushes stderr into the file before it is read; anything written to stderr
  // afterwards goes to the console again.
  std::string host_stderr() {
    restore_stderr();
    return read_all(folder_ / "host-stderr.txt");
  }
  std::vector<fs::path> log_files() const {
    std::vector<fs::path> files;
    std::error_code ignored;
    // With an error_code, a missing kesto-logs folder yields no entries instead of throwing, so
    // "no log written" reads as an empty list.
    for (const auto& entry : fs::directory_iterator(folder_ / "kesto-logs", ignored)) files.push_back(entry.path());
    return files;
  }

  fs::path folder_;
  int saved_stderr_ = -1;
};

TEST_F(WorkerOutput, QuietRunsKeepTheConsoleCleanAndLeaveNoLogFile) {
  const auto graphs = kesto::testing::remote_graphs();
  {
    KestoWorld world;
    for (int i = 0; i < 2; ++i) {
      IpcEvaluator evaluator(graphs[i].build());
      EXPECT_EQ(evaluator.evaluateToRawMemory().status, 0);
    }
  }
  // A second run, whose worker the host stops as soon as it is done.
  {
    KestoWorld world;
    IpcEvaluator evaluator(graphs[0].build());
    EXPECT_EQ(evaluator.evaluateToRawMemory().status, 0);
  }
  const std::string console = host_stderr();
  EXPECT_EQ(console.find("Graph set"), std::string::npos) << console;
  // The streamed message is evaluated only when the check fails, that is when the list is
  // non-empty, so front() is valid there.
  EXPECT_TRUE(log_files().empty()) << log_files().front();
}

TEST_F(WorkerOutput, WorkerEndingByItselfTakesItsQuietLogAlong) {
  kesto::ipc_engine::utils::Timings timings;
  // Short waits (200 ms, 600 ms idle) let the worker end by itself soon after its heartbeat stops,
  // well inside the 20 s loop below.
  timings.job_wait = std::chrono::milliseconds(200);
  timings.idle_limit = std::chrono::milliseconds(600);
  const kesto::testing::ScopedTimings shortened(timings);
  kesto::ipc::IpcManager manager;
  ASSERT_TRUE(manager.start_worker(kesto::ipc::worker_executable_path().c_str(), false));
  ASSERT_TRUE(manager.is_worker_alive());
  // Give the worker time to open its log before its heartbeat stops.
  const auto opened = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for up to 10 s.
  while (log_files().empty() && std::chrono::steady_clock::now() < opened) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log_files().size(), 1u);
  // With the heartbeat stopped, nothing keeps the worker alive; the loop waits up to 20 s for it
  // to exit.
  manager.stop_heartbeat_blocking();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (manager.is_worker_alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(manager.is_worker_alive());
  manager.forget_worker();
  // A worker that logged nothing at warning level removes its log as it ends.
  EXPECT_TRUE(log_files().empty()) << log_files().front();
}

TEST_F(WorkerOutput, RunsWithWarningsKeepOneLogFileEach) {
  {
    KestoWorld world;
    auto progress = std::make_shared<CancellingProgress>();
    IpcEvaluator slow(kesto::testing::slow_graph(3000));
    EXPECT_EQ(slow.evaluateToRawMemory(progress).status, 2);
  }
  auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  // Kept by name so that the file from the next run can be told apart from it.
  const std::string first = files[0];
  EXPECT_NE(read_all(files[0]).find("Response logic: Operation was cancelled."), std::string::npos)
      << read_all(files[0]);

  // A worker started without a host says so in a file of its own.
  const std::string worker = kesto::ipc::worker_executable_path();
  // The worker is run directly, with no host to connect to; its console output is ignored and only
  // its log file is checked.
  run("'" + worker + "' /mm_none /cm_none 'dummy name' 'dummy name' /hb_none ''");
  files = log_files();
  ASSERT_EQ(files.size(), 2u);
  // Directory order is unspecified, so the new file is whichever one is not the first.
  const auto second = files[0] == first ? files[1] : files[0];
  EXPECT_NE(read_all(second).find("Failed connecting to communication elements."), std::string::npos)
      << read_all(second);
}

}  // namespace
