// The shared-memory channel: object names and creation, the worker side's
// opening, the hand-over of a request and its reply, the timed waits, buffer
// limits, and recovery from a worker that died holding the memory mutex.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_engine/async_elements.h"
#include "ipc_engine/communication_elements.h"
#include "ipc_engine/process.h"
#include "ipc_engine/utils.h"
#include "ipc_test_support.h"
#include "logsink/capture_sink.h"

namespace kesto::ipc_test {
namespace {

using ipc_engine::utils::AsyncElements;
using ipc_engine::utils::CommunicationElements;
using ipc_engine::utils::kDataBufferSize;
namespace utils = ipc_engine::utils;

// Answers null when creation fails.
std::shared_ptr<CommunicationElements> host_channel() {
  auto channel = CommunicationElements::create();
  EXPECT_TRUE(channel.has_value());
  return channel ? *channel : nullptr;
}

std::shared_ptr<CommunicationElements> worker_side(const std::shared_ptr<CommunicationElements>& host) {
  // The arguments a worker process would get: a program path, then the host's object names in
  // their order.
  std::vector<std::string> arguments{"/path/to/worker"};
  for (auto& n : host->all_object_names()) arguments.push_back(n);
  auto channel = CommunicationElements::create_from_command_line_arguments(arguments);
  EXPECT_TRUE(channel.has_value());
  return channel ? *channel : nullptr;
}

// Copies size bytes out while the access holds the buffer.
std::string read_buffer(CommunicationElements& channel, std::size_t size) {
  std::string out;
  EXPECT_TRUE(channel.retrieve_data_from_shared_memory([&](char* data) { out.assign(data, size); }));
  return out;
}

// A random name under its own prefix, never one of the channel's kinds.
std::string test_object_name() { return "/kesto_test_" + utils::generate_random_string(16); }

// How many mappings of the named shared-memory object this process holds.
int mappings_of(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  const std::string path = "/dev/shm" + name;
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find(path);
    // The path must end the line or be followed by a space, since an unlinked object's mapping is
    // listed with " (deleted)" after it. This way one name does not also count a longer name that
    // begins with it.
    if (at != std::string::npos && (at + path.size() == line.size() || line[at + path.size()] == ' ')) ++count;
  }
  return count;
}

TEST(ChannelNames, AreLongRandomAndWithinTheNameLimit) {
  // A kind prefix, then 24 alphanumerics: 28 characters with the slash.
  const std::regex pattern("^/(mm|cm|hb)_[0-9A-Za-z]{24}$");
  std::set<std::string> seen;
  std::vector<std::shared_ptr<CommunicationElements>> channels;
  std::vector<std::shared_ptr<AsyncElements>> blocks;
  // Several made within the same second, which once gave equal names.
  for (int i = 0; i < 4; ++i) {
    channels.push_back(host_channel());
    blocks.push_back(*AsyncElements::create());
    auto names = channels.back()->all_object_names();
    // A channel lists four names, and the last two are placeholders.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[2], "dummy name");
    EXPECT_EQ(names[3], "dummy name");
    names.resize(2);
    const auto async_names = blocks.back()->get_object_names();
    ASSERT_EQ(async_names.size(), 2u);
    EXPECT_EQ(async_names[1], "");
    // The channel's two real names plus the async block's one are all checked.
    names.push_back(async_names[0]);
    for (auto& name : names) {
      EXPECT_TRUE(std::regex_match(name, pattern)) << name;
      EXPECT_LE(name.size(), utils::kMaxObjectNameLength);
      // Dropping the four-character prefix makes the random parts unique across kinds as well.
      EXPECT_TRUE(seen.insert(name.substr(4)).second) << "repeated " << name;
    }
  }
}

TEST(ChannelNames, RandomStringsComeFromTheSystemSourceNotTheCGenerator) {
  // Reseeding with 42 gives a known first rand() value. If generating strings reseeded or drew
  // from rand(), the later draw would differ.
  srand(42);
  const int expected = rand();
  srand(42);
  const std::string first = utils::generate_random_string(16);
  const std::string second = utils::generate_random_string(16);
  EXPECT_EQ(rand(), expected) << "the C library generator was reseeded or drawn from";
  EXPECT_NE(first, second);
  for (const auto& text : {first, second}) {
    ASSERT_EQ(text.size(), 16u);
    for (char c : text) EXPECT_NE(std::string(utils::alphanum).find(c), std::string::npos);
  }
  EXPECT_NE(std::string(utils::alphanum).find(utils::get_random_char()), std::string::npos);
}

TEST(ChannelTimings, DefaultsAndTheTestOverride) {
  using std::chrono::milliseconds;
  const utils::Timings defaults;
  EXPECT_EQ(defaults.job_wait, milliseconds(5000));
  EXPECT_EQ(defaults.reply_slice, milliseconds(2000));
  EXPECT_EQ(defaults.reply_slices, 26);
  EXPECT_EQ(defaults.heartbeat_period, milliseconds(1000));
  EXPECT_EQ(defaults.idle_limit, milliseconds(10000));
  EXPECT_EQ(defaults.cancel_grace, milliseconds(3000));

  struct Case {
    const char* value;  // nullptr: variable unset
    long long job_wait, reply_slice;
    int reply_slices;
    long long heartbeat, idle_limit;
  };
  // Any bad entry (an unknown key, a negative or out-of-range number, no "=", zero slices) sends
  // every field back to its default, not just the one at fault.
  const Case cases[] = {
      {nullptr, 5000, 2000, 26, 1000, 10000},
      {"", 5000, 2000, 26, 1000, 10000},
      {"job_wait_ms=200", 200, 2000, 26, 1000, 10000},
      {"job_wait_ms=1,reply_slice_ms=2,reply_slices=3,heartbeat_ms=4,idle_limit_ms=5", 1, 2, 3, 4, 5},
      {"job_wait_ms=200,unknown=4", 5000, 2000, 26, 1000, 10000},
      {"job_wait_ms=-3", 5000, 2000, 26, 1000, 10000},
      {"job_wait_ms", 5000, 2000, 26, 1000, 10000},
      {"reply_slices=0", 5000, 2000, 26, 1000, 10000},
      {"idle_limit_ms=99999999999", 5000, 2000, 26, 1000, 10000},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(utils::kTimingsVariable, c.value, 1);
    } else {
      unsetenv(utils::kTimingsVariable);
    }
    const auto t = utils::Timings::from_environment();
    const std::string what = c.value ? c.value : "(unset)";
    EXPECT_EQ(t.job_wait.count(), c.job_wait) << what;
    EXPECT_EQ(t.reply_slice.count(), c.reply_slice) << what;
    EXPECT_EQ(t.reply_slices, c.reply_slices) << what;
    EXPECT_EQ(t.heartbeat_period.count(), c.heartbeat) << what;
    EXPECT_EQ(t.idle_limit.count(), c.idle_limit) << what;
  }
  const auto shortened = test_timings();
  // test_timings survives a round trip through its environment form.
  setenv(utils::kTimingsVariable, shortened.to_environment_value().c_str(), 1);
  const auto back = utils::Timings::from_environment();
  EXPECT_EQ(back.job_wait, shortened.job_wait);
  EXPECT_EQ(back.reply_slices, shortened.reply_slices);
  EXPECT_EQ(back.idle_limit, shortened.idle_limit);
  EXPECT_EQ(back.cancel_grace, shortened.cancel_grace);
  // Unset again so later tests get the defaults.
  unsetenv(utils::kTimingsVariable);
}

TEST(SharedMemoryObjects, CreationIsExclusivePrivateAndChecked) {
  const std::string name = test_object_name();
  const int fd = utils::create_shared_memory(name, 4096);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  // Only the owner may read or write a new object.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 4096);

  // A name that exists is never taken over, nor resized.
  errno = 0;
  // An existing name is refused with EEXIST, and the object keeps its size.
  EXPECT_EQ(utils::create_shared_memory(name, 8192), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 4096);

  struct Case {
    const char* what;
    std::string name;
    int size;
    bool opens;
  };
  // Opening succeeds only at the size the object already has.
  const Case cases[] = {
      {"expected size", name, 4096, true},
      {"other size", name, 8192, false},
      {"missing object", test_object_name(), 4096, false},
  };
  for (const auto& c : cases) {
    const int opened = utils::open_shared_memory(c.name, c.size);
    EXPECT_EQ(opened >= 0, c.opens) << c.what;
    if (opened >= 0) close(opened);
  }
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 4096) << "opening must not resize";
  close(fd);
  shm_unlink(name.c_str());
}

TEST(SharedMemoryObjects, ObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand an object to another user";
  const std::string name = test_object_name();
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  // 65534 is just a user id other than root's, used here as the object's owner.
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  EXPECT_EQ(utils::open_shared_memory(name, 4096), -1);
  close(fd);
  shm_unlink(name.c_str());
}

TEST(ChannelOpening, WorkerSideRefusesWhatItCannotUse) {
  auto host = host_channel();
  auto async = *AsyncElements::create();
  const auto names = host->all_object_names();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
  };
  // The order is program path, data buffer, control block, then two placeholders.
  const Case cases[] = {
      {"missing data buffer", {"w", test_object_name(), names[1], "dummy name", "dummy name"}},
      {"object of the wrong size", {"w", async->get_object_names()[0], names[1], "dummy name", "dummy name"}},
      {"too few arguments", {"w", names[0]}},
      // Last: the partly opened channel unlinks what it opened, like any
      // worker-side channel that goes away.
      {"missing control block", {"w", names[0], test_object_name(), "dummy name", "dummy name"}},
  };
  for (const auto& c : cases) {
    Logging::CaptureLog log;
    EXPECT_FALSE(CommunicationElements::create_from_command_line_arguments(c.arguments).has_value()) << c.what;
    ASSERT_FALSE(log.lines().empty()) << c.what;
    EXPECT_EQ(log.lines().back().level, Logging::err);
    // Each refusal's last log line is an error starting with this text.
    EXPECT_EQ(log.lines().back().text.rfind("Error opening shared memory file: ", 0), 0u) << c.what;
  }
  // Only the host's own mappings remain.
  EXPECT_EQ(mappings_of(names[0]), 1);
  EXPECT_EQ(mappings_of(names[1]), 1);
}

TEST(ChannelHandOver, RequestGoesInAndReplyComesBack) {
  auto host = host_channel();
  auto worker = worker_side(host);
  // One byte, one byte past 4096, and 3 MiB.
  for (std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{3} << 20}) {
    std::string request(size, '\0');
    for (std::size_t i = 0; i < size; ++i) request[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(host->copy_data_to_shared_memory(request.data(), request.size()));
    ASSERT_TRUE(host->signal_processing_request());
    ASSERT_TRUE(worker->wait_for_job(std::chrono::milliseconds(1000)));

    std::string seen;
    ASSERT_TRUE(worker->operate_on_buffer([&](char* data) {
      seen.assign(data, size);
      // Subtracting 32 turns 'a' to 'z' into 'A' to 'Z', so the host can tell that the worker
      // wrote.
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] - 32);
      return false;  // the operation's own result does not matter
    }));
    EXPECT_EQ(seen, request) << size;
    ASSERT_TRUE(worker->signal_processing_finished());
    ASSERT_TRUE(host->wait_for_processing_finished(std::chrono::milliseconds(1000)));
    const std::string reply = read_buffer(*host, size);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(reply[i], static_cast<char>('A' + i % 26)) << i;
  }
}

TEST(ChannelHandOver, SignalsAcrossThreadsWakeTheWaiter) {
  auto host = host_channel();
  auto worker = worker_side(host);
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host->signal_processing_request();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(worker->wait_for_job(std::chrono::milliseconds(5000)));
  // Waking well before the 5 s timeout shows that the signal, not the timeout, ended the wait.
  EXPECT_LT(seconds_since(start), 4.0);
  peer.join();
}

// Each wait, on either side, by how its flag stands.
TEST(ChannelWaits, TakeAnySetFlagAndReportTimeOuts) {
  auto host = host_channel();
  auto worker = worker_side(host);
  auto* block = host->control_block();

  struct Side {
    const char* what;
    std::function<bool(std::chrono::milliseconds)> wait;
    unsigned char* flag;
    pthread_mutex_t* mutex;
    int timeout_level;
    const char* timeout_text;
  };
  // The log texts are fixed: "5 seconds" and "2 seconds" appear even though these waits run 150
  // ms.
  const Side sides[] = {
      {"job", [&](auto t) { return worker->wait_for_job(t); }, &block->job_request_flag, &block->job_request_mutex,
       Logging::info, "Did not get any job in last 5 seconds."},
      {"reply", [&](auto t) { return host->wait_for_processing_finished(t); }, &block->processing_finished_flag,
       &block->processing_finished_mutex, Logging::err, "Remote call did not complete within 2 seconds."},
  };
  auto set_flag_quietly = [](pthread_mutex_t* mutex, unsigned char* flag) {
    pthread_mutex_lock(mutex);
    *flag = 1;  // no broadcast: the waiter finds it only when its wait ends
    pthread_mutex_unlock(mutex);
  };

  for (const auto& side : sides) {
    SCOPED_TRACE(side.what);
    {  // already set: taken at once and cleared
      set_flag_quietly(side.mutex, side.flag);
      const auto start = Clock::now();
      EXPECT_TRUE(side.wait(std::chrono::milliseconds(3000)));
      EXPECT_LT(seconds_since(start), 2.0);
      // A taken flag is cleared, so the next wait does not see it again.
      EXPECT_EQ(*side.flag, 0);
    }
    {  // nothing comes: false after the whole timeout, with its log line
      Logging::CaptureLog log;
      const auto start = Clock::now();
      EXPECT_FALSE(side.wait(std::chrono::milliseconds(150)));
      // 0.145 rather than 0.150 leaves room for clock granularity.
      EXPECT_GE(seconds_since(start), 0.145);
      ASSERT_FALSE(log.lines().empty());
      EXPECT_EQ(log.lines().back().level, side.timeout_level);
      EXPECT_EQ(log.lines().back().text, side.timeout_text);
    }
    {  // set during the wait without a wake-up: found when the wait times out
      std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        set_flag_quietly(side.mutex, side.flag);
      });
      EXPECT_TRUE(side.wait(std::chrono::milliseconds(300)));
      peer.join();
      EXPECT_EQ(*side.flag, 0);
    }
  }
}

TEST(ChannelHandOver, ClearFlagsDropsLeftOverSignals) {
  auto host = host_channel();
  auto worker = worker_side(host);
  ASSERT_TRUE(host->signal_processing_request());
  ASSERT_TRUE(worker->signal_processing_finished());
  // Both flags are reset, so neither side's wait sees the old signals.
  host->clear_flags();
  EXPECT_FALSE(worker->wait_for_job(std::chrono::milliseconds(20)));
  EXPECT_FALSE(host->wait_for_processing_finished(std::chrono::milliseconds(20)));
}

TEST(ChannelBuffer, RefusesOversizedRequestsBeforeWriting) {
  auto host = host_channel();
  const std::string before = "previous request";
  ASSERT_TRUE(host->copy_data_to_shared_memory(before.data(), before.size()));

  const std::string small = "NEW";
  Logging::CaptureLog log;
  // Only 3 bytes are behind the pointer, so the size must be refused before anything is copied.
  EXPECT_FALSE(host->copy_data_to_shared_memory(small.data(), kDataBufferSize + 1));
  EXPECT_FALSE(host->copy_data_to_shared_memory(nullptr, 5));
  // One log line for each refusal.
  EXPECT_EQ(log.lines().size(), 2u);
  // Neither refusal touched what the buffer already held.
  EXPECT_EQ(read_buffer(*host, before.size()), before);

  // A request to be written in place is refused the same way, before its
  // writer is called.
  bool writer_called = false;
  EXPECT_FALSE(host->write_to_shared_memory(kDataBufferSize + 1, [&](char*) { return writer_called = true; }));
  EXPECT_FALSE(writer_called);
  EXPECT_EQ(read_buffer(*host, before.size()), before);

  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(builder.CreateString("built message"));
  // The builder overload copies the finished buffer's GetSize() bytes.
  ASSERT_TRUE(host->copy_data_to_shared_memory(builder));
  EXPECT_EQ(read_buffer(*host, builder.GetSize()),
            std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
}

TEST(ChannelLifecycle, WhicheverSideGoesFirstRemovesTheNames) {
  auto host = host_channel();
  const auto names = host->all_object_names();
  auto worker = worker_side(host);
  // Destroying the worker's side unlinks both names.
  worker.reset();
  EXPECT_FALSE(shm_exists(names[0]));
  EXPECT_FALSE(shm_exists(names[1]));
  // The names are gone, so no new worker side can open them.
  EXPECT_FALSE(CommunicationElements::create_from_command_line_arguments({"w", names[0], names[1]}).has_value());
  // The host goes on through its open descriptors.
  const std::string text = "still usable";
  ASSERT_TRUE(host->copy_data_to_shared_memory(text.data(), text.size()));
  EXPECT_EQ(read_buffer(*host, text.size()), text);
}

// Each side maps the data buffer and the control block once, for its
// channel's life: no access maps anything, and destruction leaves nothing.
TEST(ChannelMapping, EachSideMapsItsObjectsOnceForTheChannelsLife) {
  auto host = host_channel();
  const auto names = host->all_object_names();
  auto mapped = [&] { return std::make_pair(mappings_of(names[0]), mappings_of(names[1])); };
  using Counts = std::pair<int, int>;
  EXPECT_EQ(mapped(), Counts(1, 1)) << "host";
  auto worker = worker_side(host);
  // The worker's side adds exactly one mapping of each object.
  EXPECT_EQ(mapped(), Counts(2, 2)) << "host and worker";

  const std::string request(std::size_t{1} << 20, 'q');
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(host->copy_data_to_shared_memory(request.data(), request.size()));
    ASSERT_TRUE(worker->operate_on_buffer([&](char* data) {
      EXPECT_EQ(mapped(), Counts(2, 2)) << "during the worker's access";
      data[0] = 'r';
      return true;
    }));
    ASSERT_TRUE(host->retrieve_data_from_shared_memory([&](char* data) {
      EXPECT_EQ(mapped(), Counts(2, 2)) << "during the host's access";
      EXPECT_EQ(data[0], 'r');
      EXPECT_EQ(data[request.size() - 1], 'q');
    }));
  }
  EXPECT_EQ(mapped(), Counts(2, 2)) << "after the accesses";
  worker.reset();
  // The worker's mappings go with it, and the host's stay.
  EXPECT_EQ(mapped(), Counts(1, 1)) << "worker gone";
  host.reset();
  EXPECT_EQ(mapped(), Counts(0, 0)) << "both gone";
}

// The free buffer accesses, through a mapping made per access or through the
// caller's lasting one: each holds the memory mutex while it acts and leaves
// no mapping and no lock behind, also when the operation throws.
TEST(BufferAccess, HoldsTheMutexAndLeavesNothingBehind) {
  const std::string name = test_object_name();
  const int fd = utils::create_shared_memory(name, static_cast<int>(kDataBufferSize));
  ASSERT_GE(fd, 0);
  // Unlinks the object at scope end, also when an ASSERT returns early.
  struct Unlink {
    std::string name;
    ~Unlink() { shm_unlink(name.c_str()); }
  } unlink_at_end{name};
  // This mapping is counted by mappings_of in both cases, hence the base count of 1.
  char* lasting = static_cast<char*>(utils::map_data_buffer(fd, PROT_READ | PROT_WRITE));
  ASSERT_NE(lasting, nullptr);
  pthread_mutex_t mutex;
  ASSERT_TRUE(utils::init_mutex(&mutex));

  struct Case {
    const char* what;
    char* buffer;  // null: the descriptor is mapped for each access
  };
  const Case cases[] = {{"mapped per access", nullptr}, {"lasting mapping", lasting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Mapping per access adds one mapping while the access runs.
    const int extra_during_access = c.buffer ? 0 : 1;
    auto copy = [&](const char* data, unsigned long long size) {
      return c.buffer ? utils::copy_data_to_shared_memory_impl(data, size, &mutex, c.buffer)
                      : utils::copy_data_to_shared_memory_impl(data, size, &mutex, fd);
    };
    auto operate = [&](std::function<bool(char*)> operation) {
      return c.buffer ? utils::operate_on_buffer_impl(std::move(operation), &mutex, c.buffer)
                      : utils::operate_on_buffer_impl(std::move(operation), &mutex, fd);
    };
    auto retrieve = [&](std::function<void(char*)> reader) {
      return c.buffer ? utils::retrieve_data_from_shared_memory_impl(std::move(reader), &mutex, c.buffer)
                      : utils::retrieve_data_from_shared_memory_impl(std::move(reader), &mutex, fd);
    };
    auto inside_access = [&] {
      // A trylock from the same thread returns EBUSY only if the access holds the default mutex.
      const int rc = pthread_mutex_trylock(&mutex);
      EXPECT_EQ(rc, EBUSY) << "acting without the memory mutex";
      // If the lock was taken after all, it is released so that later steps can lock it.
      if (rc == 0) pthread_mutex_unlock(&mutex);
      EXPECT_EQ(mappings_of(name), 1 + extra_during_access);
    };
    auto left_nothing = [&](const char* after) {
      EXPECT_EQ(mappings_of(name), 1) << after;
      // A trylock that succeeds shows the access released the mutex.
      ASSERT_EQ(pthread_mutex_trylock(&mutex), 0) << after;
      pthread_mutex_unlock(&mutex);
    };

    const std::string request = std::string("request via ") + c.what;
    ASSERT_TRUE(copy(request.data(), request.size()));
    left_nothing("copy");
    // An oversized copy is refused under either kind of mapping.
    EXPECT_FALSE(copy(request.data(), kDataBufferSize + 1));
    ASSERT_TRUE(operate([&](char* data) {
      inside_access();
      EXPECT_EQ(std::string(data, request.size()), request);
      data[0] = 'R';
      return false;
    }));
    left_nothing("operate");
    std::string reply;
    ASSERT_TRUE(retrieve([&](char* data) {
      inside_access();
      reply.assign(data, request.size());
    }));
    left_nothing("retrieve");
    EXPECT_EQ(reply, "R" + request.substr(1));
    // Every access, however it is mapped, reaches the same object the lasting mapping sees.
    EXPECT_EQ(lasting[0], 'R') << "all accesses reach the same object";

    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(builder.CreateString(c.what));
    ASSERT_TRUE(c.buffer ? utils::copy_data_to_shared_memory_impl(builder, &mutex, c.buffer)
                         : utils::copy_data_to_shared_memory_impl(builder, &mutex, fd));
    EXPECT_EQ(std::memcmp(lasting, builder.GetBufferPointer(), builder.GetSize()), 0);

    // The operation's exception comes out of the access, and left_nothing then checks that it
    // still unlocked and unmapped.
    EXPECT_THROW(operate([&](char*) -> bool {
                   inside_access();
                   throw std::runtime_error("operation failed");
                 }),
                 std::runtime_error);
    left_nothing("a throwing operation");
  }
  pthread_mutex_destroy(&mutex);
  munmap(lasting, kDataBufferSize);
  close(fd);
}

// A worker process that dies inside its buffer access must not wedge the host.
class ChannelWithWorker : public IpcTest {};

TEST_F(ChannelWithWorker, MemoryMutexAbandonedByADeadWorkerIsRecovered) {
  auto host = host_channel();
  auto async = *AsyncElements::create();
  track_names(host->all_object_names());
  track_names(async->get_object_names());
  // The stub worker gets the channel's four names followed by the async block's two.
  auto arguments = host->all_object_names();
  for (auto& n : async->get_object_names()) arguments.push_back(n);

  ipc_engine::utils::Process process;
  ASSERT_TRUE(process.start_process(KESTO_IPC_STUB_WORKER, arguments, false));
  const auto request = make_request(kDieHoldingMutex, "");
  ASSERT_TRUE(host->copy_data_to_shared_memory(request.data(), request.size()));
  ASSERT_TRUE(host->signal_processing_request());
  // The stub exits after taking the mutex; this waits up to 10 s for it to be gone.
  ASSERT_TRUE(wait_until([&] { return !process.is_running(); }, milliseconds(10000)));
  EXPECT_TRUE(report().has_line("died " + std::to_string(report().started.at(0).pid) + " holding-mutex"));

  Logging::CaptureLog log;
  const auto start = Clock::now();
  // The access must fail without calling the reader, since the worker may have left the buffer
  // half written.
  EXPECT_FALSE(host->retrieve_data_from_shared_memory([](char*) { ADD_FAILURE() << "read a half-written buffer"; }));
  EXPECT_TRUE(log.contains("Plugin shared memory mutex mutex was abandoned, which should never happen."));
  // The mutex is usable again: later accesses go through without blocking.
  const std::string text = "after recovery";
  EXPECT_TRUE(host->copy_data_to_shared_memory(text.data(), text.size()));
  EXPECT_EQ(read_buffer(*host, text.size()), text);
  // Recovery and both later accesses must fit in 5 s, so none of them blocked on the mutex.
  EXPECT_LT(seconds_since(start), 5.0);
}

}  // namespace
}  // namespace kesto::ipc_test

namespace kesto::ipc_test {
namespace {

// Runs `body` in a child process whose /dev/shm is a private tmpfs of
// `megabytes`, as in a container with a small /dev/shm. Answers the child's
// exit code, or -signal when a signal ended it; nullopt when this machine
// cannot make such a mount (no privilege for a mount namespace).
std::optional<int> in_small_dev_shm(int megabytes, const std::function<int()>& body) {
  // The child writes one byte on this pipe to say whether the mount was made.
  int ready[2];
  if (pipe(ready) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    char ok = 0;
    // A private mount namespace with recursively private mounts, so the small tmpfs on /dev/shm is
    // seen only by the child.
    if (unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/dev/shm", "tmpfs", 0, ("size=" + std::to_string(megabytes) + "m").c_str()) == 0)
      ok = 1;
    (void)!write(ready[1], &ok, 1);
    close(ready[1]);
    // _exit keeps the child from running the parent's exit-time handlers. 99 stands for a failed
    // setup, though the parent already learns that from the pipe.
    _exit(ok ? body() : 99);
  }
  close(ready[1]);
  char ok = 0;
  // Blocks until the child has written its byte or closed its end.
  const bool read_ok = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Without a setup byte of 1 there is no result to give.
  if (!read_ok || !ok) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A request or reply larger than what /dev/shm can still hold fails with an
// error instead of killing the process with SIGBUS; smaller ones still pass.
// Kernels before 5.14 cannot populate a mapping: there the pages are
// reserved another way, which must report a full /dev/shm just the same.
TEST(ChannelBuffer, ShortSharedMemoryFailsTheCallInsteadOfTheProcess) {
  struct Case {
    const char* what;
    bool populate;
    std::vector<std::string> errors;  // any of these texts
    bool in_place = false;            // the host writes its request into the buffer itself
  };
  // The 32 MiB message is 33554432 bytes, against a tmpfs of 8 MiB.
  const std::vector<std::string> populate_errors = {
      "Shared memory cannot hold a message of 33554432 bytes: Bad address",
      "Shared memory cannot hold a message of 33554432 bytes: Cannot allocate memory"};
  const std::vector<std::string> allocate_errors = {
      "Shared memory cannot hold a message of 33554432 bytes: No space left on device"};
  const Case cases[] = {
      {"populating the mapping", true, populate_errors},
      {"kernel without populating: blocks allocated through the descriptor", false, allocate_errors},
      {"populating the mapping, request written in place", true, populate_errors, true},
      {"kernel without populating, request written in place", false, allocate_errors, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = in_small_dev_shm(8, [&c] {
      // Chooses whether reserving pages may use populating, or must reserve blocks through the
      // descriptor.
      utils::allow_populate_write(c.populate);
      auto made = CommunicationElements::create();
      // Each failing step returns its own code from 10 to 25, and 0 means all passed.
      if (!made) return 10;
      auto host = *made;
      std::vector<std::string> arguments{"/path/to/worker"};
      for (auto& n : host->all_object_names()) arguments.push_back(n);
      auto worker_made = CommunicationElements::create_from_command_line_arguments(arguments);
      if (!worker_made) return 11;
      auto worker = *worker_made;
      std::string fits(std::size_t{1} << 20, 'a');
      // Bytes vary every 4093 bytes, so pages that lost their contents would show in the
      // comparison.
      for (std::size_t i = 0; i < fits.size(); i += 4093) fits[i] = static_cast<char>(i);
      const std::string too_big(std::size_t{32} << 20, 'b');
      // Written in place, the request is only touched once its pages are
      // there: a writer called without them would raise SIGBUS.
      auto send = [&](const std::string& request) {
        if (!c.in_place) return host->copy_data_to_shared_memory(request.data(), request.size());
        return host->write_to_shared_memory(request.size(), [&](char* buffer) {
          std::memcpy(buffer, request.data(), request.size());
          return true;
        });
      };
      Logging::CaptureLog log;
      if (!send(fits)) return 12;
      // Reserving keeps what the pages hold: the worker reads the request.
      bool same = false;
      if (!worker->operate_on_buffer([&](char* data) { return same = std::memcmp(data, fits.data(), fits.size()) == 0; }))
        return 18;
      if (!same) return 19;
      // The 32 MiB request cannot fit in 8 MiB and must fail.
      if (send(too_big)) return 13;
      bool logged = false;
      for (const auto& error : c.errors) logged = logged || log.contains(error);
      if (!logged) return 14;
      // The worker's reply is written in place: it reserves its pages first.
      bool reserved = true;
      if (!worker->operate_on_buffer([&](char* data) {
            // Reserving the 32 MiB in place must fail, leaving reserved false; if it succeeds, the
            // child returns 16.
            return reserved = utils::ensure_pages(data, too_big.size(), worker->data_buffer_descriptor());
          }))
        return 15;
      if (reserved) return 16;
      // The channel still works afterwards.
      if (!send(fits)) return 17;
      if (!worker->operate_on_buffer([&](char* data) {
            return reserved = utils::ensure_pages(data, fits.size(), worker->data_buffer_descriptor());
          }))
        return 20;
      if (!reserved) return 21;
      // Pages once reserved are not reserved again; a failed reservation is
      // not recorded as one, so a larger message is refused every time.
      if (send(too_big)) return 22;
      const std::string larger(std::size_t{4} << 20, 'c');
      // 4 MiB still fits in the 8 MiB tmpfs.
      if (!send(larger)) return 23;
      utils::ReservedPages worker_pages;
      int refusals = 0;
      if (!worker->operate_on_buffer([&](char* data) {
            const int descriptor = worker->data_buffer_descriptor();
            if (!worker_pages.ensure(data, fits.size(), descriptor)) return false;
            // Both 32 MiB attempts must be refused, since a failure is not recorded as reserved.
            for (int i = 0; i < 2; ++i) refusals += worker_pages.ensure(data, too_big.size(), descriptor) ? 0 : 1;
            // The 4 MiB reservation must still succeed after the refusals.
            return worker_pages.ensure(data, larger.size(), descriptor);
          }))
        return 24;
      if (refusals != 2) return 25;
      return 0;
    });
    if (!result) GTEST_SKIP() << "no privilege to mount a private /dev/shm here";
    EXPECT_EQ(*result, 0);
  }
}

// Without populating, a message that fits still crosses in both directions.
TEST(ChannelHandOver, PagesReservedWithoutPopulatingCarryRequestAndReply) {
  // Populating is off for this whole test, and turned back on at its end.
  utils::allow_populate_write(false);
  auto host = CommunicationElements::create();
  ASSERT_TRUE(host);
  std::vector<std::string> arguments{"/path/to/worker"};
  for (auto& n : (*host)->all_object_names()) arguments.push_back(n);
  auto worker = CommunicationElements::create_from_command_line_arguments(arguments);
  ASSERT_TRUE(worker);
  Logging::CaptureLog log;
  std::string request(3 << 20, '\0');
  // i * 7 % 253 gives bytes that change along the 3 MiB.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7 % 253);
  ASSERT_TRUE((*host)->copy_data_to_shared_memory(request.data(), request.size()));
  bool seen = false;
  const std::string reply = "reply written over the request";
  ASSERT_TRUE((*worker)->operate_on_buffer([&](char* data) {
    seen = std::memcmp(data, request.data(), request.size()) == 0;
    // The reply's pages are reserved before it is written over the request.
    if (!utils::ensure_pages(data, reply.size(), (*worker)->data_buffer_descriptor())) return false;
    std::memcpy(data, reply.data(), reply.size());
    return true;
  }));
  EXPECT_TRUE(seen);
  std::string back;
  ASSERT_TRUE((*host)->retrieve_data_from_shared_memory([&](char* data) { back.assign(data, reply.size()); }));
  EXPECT_EQ(back, reply);
  EXPECT_FALSE(log.contains("cannot be reserved")) << "message refused without populating";
  utils::allow_populate_write(true);
}

// Objects that others could read or write are not used, whoever owns them.
TEST(ChannelNames, ObjectsOpenToGroupOrOthersAreRefused) {
  const std::string name = test_object_name();
  const int fd = utils::create_shared_memory(name, 4096);
  ASSERT_GE(fd, 0);
  struct Unlink {
    std::string name;
    int fd;
    // Closes the creator's descriptor and unlinks the name at scope end.
    ~Unlink() {
      close(fd);
      shm_unlink(name.c_str());
    }
  } unlink_at_end{name, fd};
  // The 0600 object as created opens normally.
  const int opened = utils::open_shared_memory(name, 4096);
  EXPECT_GE(opened, 0);
  if (opened >= 0) close(opened);
  // Each mode gives group or others read or write access, and each is refused with EACCES.
  for (mode_t mode : {0640, 0604, 0660, 0666}) {
    ASSERT_EQ(fchmod(fd, mode), 0);
    EXPECT_EQ(utils::open_shared_memory(name, 4096), -1) << std::oct << mode;
    EXPECT_EQ(errno, EACCES);
  }
}

}  // namespace
}  // namespace kesto::ipc_test
