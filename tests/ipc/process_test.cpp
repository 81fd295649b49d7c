// The worker's process handle: no waiting on or signalling of ids that are not
// a live child of ours, a clean end for a child that cannot run its program,
// and no shared-memory descriptor leaking into the child.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc_engine/communication_elements.h"
#include "ipc_engine/process.h"
#include "ipc_test_support.h"
#include "logsink/capture_sink.h"

namespace kesto::ipc_test {
namespace {

using ipc_engine::utils::Process;

class ProcessTest : public IpcTest {};

TEST_F(ProcessTest, UnstartedHandleTouchesNoOtherChild) {
  // A child of the test itself that has ended but is not reaped yet.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, other, &info, WEXITED | WNOWAIT), 0);

  Process process;
  EXPECT_EQ(process.id(), 0);
  EXPECT_FALSE(process.is_running());
  EXPECT_TRUE(process.terminate_process());
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, 0), other) << "the handle reaped a child that was not its own";
}

TEST_F(ProcessTest, RefusesPathsThatAreNotAbsolute) {
  for (const char* path : {"", "ipc_stub_worker", "./ipc_stub_worker", "bin/graph_worker"}) {
    Process process;
    EXPECT_FALSE(process.start_process(path, {}, false)) << path;
    EXPECT_EQ(process.id(), 0) << path;
  }
}

// A program that cannot be run is a failed start: no child is left (so none
// is taken for a running worker) and the log names the path tried.
TEST_F(ProcessTest, ProgramThatCannotBeRunIsAFailedStartNamingThePath) {
  const std::string missing = folder_ + "/no-such-worker";
  const std::string not_executable = folder_ + "/worker-without-run-bit";
  std::filesystem::copy_file(KESTO_IPC_STUB_WORKER, not_executable);
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const std::string& path : {missing, not_executable, folder_}) {
    SCOPED_TRACE(path);
    Logging::CaptureLog log;
    Process process;
    EXPECT_FALSE(process.start_process(path, {"a", "b"}, false));
    EXPECT_EQ(process.id(), 0);
    EXPECT_FALSE(process.is_running());
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left over";
    EXPECT_TRUE(log.contains("Could not create a process with a command: " + path));
    bool reason = false;
    for (const auto& text : log.texts()) reason = reason || text.rfind("The worker program " + path + " cannot be run: ", 0) == 0;
    EXPECT_TRUE(reason);
    EXPECT_FALSE(log.contains("The worker process is already running."));
  }
}

TEST_F(ProcessTest, TerminateKillsAndReaps) {
  Process process;
  ASSERT_TRUE(process.start_process("/bin/sleep", {"30"}, false));
  const int id = process.id();
  ASSERT_TRUE(wait_until([&] { return process.is_running(); }, milliseconds(2000)));
  const auto start = Clock::now();
  EXPECT_TRUE(process.terminate_process());
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(process.id(), 0);
  EXPECT_FALSE(process.is_running());
  int status = 0;
  EXPECT_EQ(waitpid(id, &status, WNOHANG), -1) << "killed child left unreaped";
  EXPECT_FALSE(process_exists(id));
}

TEST_F(ProcessTest, EndedChildIsReapedAndNotSignalledAgain) {
  Process process;
  ASSERT_TRUE(process.start_process("/bin/true", {}, false));
  const int id = process.id();
  ASSERT_TRUE(wait_until([&] { return !process.is_running(); }, milliseconds(5000)));
  EXPECT_EQ(process.id(), 0);
  EXPECT_FALSE(process_exists(id));
  EXPECT_TRUE(process.terminate_process());
}

TEST_F(ProcessTest, SharedMemoryDescriptorsDoNotReachTheChild) {
  auto channel = *ipc_engine::utils::CommunicationElements::create();
  const std::string listing = folder_ + "/fds.txt";
  Process process;
  ASSERT_TRUE(process.start_process("/bin/sh", {"-c", "ls -l /proc/$$/fd > '" + listing + "'"}, false));
  ASSERT_TRUE(wait_until([&] { return !process.is_running(); }, milliseconds(5000)));
  std::ifstream in(listing);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().find("/dev/shm"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace kesto::ipc_test
