// The flat interface of libworker_control as a client sees it: functions found
// by their plain names, and one plug-in's life through them.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_engine/c_interface.h"
#include "ipc_test_support.h"

namespace kesto::ipc_test {
namespace {

// One reply per thread, filled by keep_reply and read back by the test.
thread_local std::string c_reply;
// A reply is its header plus the payload length that the header states.
void keep_reply(char* buffer) { c_reply.assign(buffer, kHeaderSize + payload_length(buffer)); }

class CInterfaceTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    // Short timings keep the worker's waits brief in tests.
    worker_interface.set_timings(test_timings());
  }
  void TearDown() override {
    while (get_plugin_count() > 0) forget_worker();
    IpcTest::TearDown();
  }
};

TEST_F(CInterfaceTest, FunctionsAreFoundByTheirPlainNames) {
  // RTLD_NOLOAD only finds the library this test binary already loaded, and adds nothing.
  void* library = dlopen("libworker_control.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  struct Entry {
    const char* name;
    void* address;
  };
  const Entry entries[] = {
      {"start_worker", reinterpret_cast<void*>(&start_worker)},
      {"raw_remote_call", reinterpret_cast<void*>(&raw_remote_call)},
      {"raw_remote_call_in_place", reinterpret_cast<void*>(&raw_remote_call_in_place)},
      {"forget_worker", reinterpret_cast<void*>(&forget_worker)},
      {"get_plugin_count", reinterpret_cast<void*>(&get_plugin_count)},
      {"is_worker_alive", reinterpret_cast<void*>(&is_worker_alive)},
      {"stop_heartbeat_blocking", reinterpret_cast<void*>(&stop_heartbeat_blocking)},
      {"cancel_job", reinterpret_cast<void*>(&cancel_job)},
      {"get_progress", reinterpret_cast<void*>(&get_progress)},
  };
  // dlsym by the plain name must give the very function the test linked against.
  for (const auto& e : entries) EXPECT_EQ(dlsym(library, e.name), e.address) << e.name;
  // A data symbol may be copied into the executable that links the library, so
  // only its presence is checked.
  EXPECT_NE(dlsym(library, "worker_interface"), nullptr);
  dlclose(library);
}

TEST_F(CInterfaceTest, CallsBeforeAnyStartAreHarmless) {
  unsigned long long done = 5, total = 6;
  // With no worker started, get_progress fails and leaves its outputs untouched.
  EXPECT_FALSE(get_progress(&done, &total));
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(total, 6u);
  cancel_job();
  stop_heartbeat_blocking();
  EXPECT_FALSE(is_worker_alive());
  // Forgetting when there is nothing to forget still reports true, and the count is then -1.
  EXPECT_TRUE(forget_worker());
  EXPECT_EQ(get_plugin_count(), -1);
}

TEST_F(CInterfaceTest, OnePluginLifeThroughTheFlatFunctions) {
  ASSERT_TRUE(start_worker(KESTO_IPC_STUB_WORKER, false));
  EXPECT_EQ(get_plugin_count(), 1);
  const auto request = make_request(kEcho, "through C");
  ASSERT_TRUE(raw_remote_call(request.data(), request.size(), keep_reply, nullptr));
  // The stub worker answers an echo with the inverted payload.
  EXPECT_EQ(c_reply.substr(kHeaderSize), inverted("through C"));
  auto in_place = make_request(kEcho, "written in place");
  // Captures nothing, so it converts to the plain function pointer the C call takes. It writes
  // only when the offered size is exactly the request's.
  auto write = [](char* buffer, unsigned long long size, void* context) {
    const auto& bytes = *static_cast<const std::vector<char>*>(context);
    if (size != bytes.size()) return false;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return true;
  };
  ASSERT_TRUE(raw_remote_call_in_place(in_place.size(), write, &in_place, keep_reply));
  EXPECT_EQ(c_reply.substr(kHeaderSize), inverted("written in place"));
  unsigned long long done = 9, total = 9;
  EXPECT_TRUE(get_progress(&done, &total));
  EXPECT_TRUE(is_worker_alive());

  // A second start stacks a second plugin. forget_worker removes one at a time, and a worker stays
  // alive until the last is gone.
  EXPECT_TRUE(start_worker(KESTO_IPC_STUB_WORKER, false));
  EXPECT_EQ(get_plugin_count(), 2);
  EXPECT_TRUE(forget_worker());
  EXPECT_EQ(get_plugin_count(), 1);
  EXPECT_TRUE(is_worker_alive());
  EXPECT_TRUE(forget_worker());
  EXPECT_EQ(get_plugin_count(), 0);
  EXPECT_FALSE(is_worker_alive());
  EXPECT_EQ(report().started.size(), 1u);
  // No shared-memory name either side created is left behind.
  for (auto& name : report().all_names()) EXPECT_FALSE(shm_exists(name));
}

}  // namespace
}  // namespace kesto::ipc_test
