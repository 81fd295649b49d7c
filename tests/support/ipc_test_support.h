// Fixture pieces for tests that run real worker processes: a temporary folder
// per test, short timings, the stub worker's report, and clean-up that kills
// and reaps every worker a test started and checks that no shared-memory
// object is left behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_engine/utils.h"
#include "ipc_stub_protocol.h"

namespace kesto::ipc_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short enough that every scenario ends in seconds, long enough that a busy
// machine does not miss heartbeats (the worker needs five job-less waits
// without one before it ends).
inline ipc_engine::utils::Timings test_timings() {
  ipc_engine::utils::Timings timings;
  timings.job_wait = milliseconds(200);
  timings.reply_slice = milliseconds(100);
  timings.reply_slices = 5;
  timings.heartbeat_period = milliseconds(20);
  timings.idle_limit = milliseconds(1000);
  timings.cancel_grace = milliseconds(300);
  return timings;
}

inline bool shm_exists(const std::string& name) { return std::filesystem::exists("/dev/shm" + name); }

inline bool wait_until(const std::function<bool()>& condition, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return condition();
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct StubWorker {
  int pid = 0;
  std::string data_buffer, control_block, async_block;
};

struct StubReport {
  std::vector<StubWorker> started;
  std::vector<std::string> lines;

  bool has_line(const std::string& line) const {
    for (auto& l : lines)
      if (l == line) return true;
    return false;
  }
  std::set<std::string> all_names() const {
    std::set<std::string> names;
    for (auto& w : started) names.insert({w.data_buffer, w.control_block, w.async_block});
    return names;
  }
};

// The stub's own view of a process: still our unreaped child.
inline bool child_running(int pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

// Whether a process with this id still exists (running or unreaped).
inline bool process_exists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-ipc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv(kStubDirVariable, folder_.c_str(), 1);
    setenv(ipc_engine::utils::kTimingsVariable, test_timings().to_environment_value().c_str(), 1);
    unsetenv(kStubModeVariable);
  }

  void TearDown() override {
    const StubReport workers = report();
    for (auto& line : workers.lines) EXPECT_NE(line.rfind("refused", 0), 0u) << line;
    for (auto& worker : workers.started) {
      if (child_running(worker.pid)) {
        kill(worker.pid, SIGKILL);
        int status = 0;
        waitpid(worker.pid, &status, 0);
      }
    }
    for (auto& name : workers.all_names()) EXPECT_FALSE(shm_exists(name)) << name << " left behind";
    for (auto& name : extra_names_) EXPECT_FALSE(shm_exists(name)) << name << " left behind";
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  StubReport report() const {
    StubReport out;
    std::ifstream in(folder_ + "/" + kReportFile);
    std::string line;
    while (std::getline(in, line)) {
      out.lines.push_back(line);
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      if (kind == "start") {
        StubWorker worker;
        fields >> worker.pid >> worker.data_buffer >> worker.control_block >> worker.async_block;
        out.started.push_back(worker);
      }
    }
    return out;
  }

  // Names a test made itself, checked like the workers' at the end.
  void track_names(const std::vector<std::string>& names) {
    for (auto& n : names)
      if (!n.empty() && n != "dummy name") extra_names_.push_back(n);
  }

  std::string folder_;
  std::vector<std::string> extra_names_;
};

}  // namespace kesto::ipc_test
