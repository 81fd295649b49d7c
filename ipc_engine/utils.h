// Free functions of the shared-memory channel: creating and opening the
// shared-memory objects, process-shared primitives, random object names,
// access to the data buffer under the memory mutex, and the timings of the
// hand-over. Compiled into libworker_control and into graph_worker.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>

#include <flatbuffers/flatbuffers.h>

namespace kesto::ipc_engine::utils {

// The 62 characters object names are drawn from.
inline constexpr char alphanum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

inline constexpr unsigned long long kDataBufferSize = 100'000'000;
inline constexpr int kControlBlockSize = 304;
inline constexpr int kAsyncBlockSize = 192;

// Random characters after the "/mm_", "/cm_" and "/hb_" prefixes: enough to be
// unguessable, short enough for the 31-character limit some systems put on
// shared-memory names.
inline constexpr unsigned kObjectNameRandomChars = 24;
inline constexpr std::size_t kMaxObjectNameLength = 31;

// Every wait of the hand-over in one place. The defaults are the product's
// values; tests shorten them. Both sides read an override from the
// environment variable below, which only tests set (the host when its
// worker manager is made).
struct Timings {
  std::chrono::milliseconds job_wait{5000};          // worker: one wait for a job
  std::chrono::milliseconds reply_slice{2000};       // host: one wait for a reply
  // host: slices in a row without a sign of work (CPU time used, progress
  // reported) before a call gives up on a hung worker; a worker that keeps
  // working is waited for however long its job takes
  int reply_slices = 26;
  std::chrono::milliseconds heartbeat_period{1000};  // host: time between heartbeats
  std::chrono::milliseconds idle_limit{10000};       // worker: job-less time without heartbeat
  // host: time a worker is given to answer once the host asked it to cancel;
  // a job that does not reach its next node by then is ended with the worker
  std::chrono::milliseconds cancel_grace{3000};

  // The defaults, with the fields named in $KESTO_IPC_TEST_TIMINGS replaced.
  // Format: "job_wait_ms=200,reply_slice_ms=100,reply_slices=5,heartbeat_ms=20,
  // idle_limit_ms=1000,cancel_grace_ms=300" (any subset). A malformed value
  // leaves the defaults.
  static Timings from_environment();
  // The text from_environment reads back into these timings.
  std::string to_environment_value() const;
};
inline constexpr const char* kTimingsVariable = "KESTO_IPC_TEST_TIMINGS";

// Creates a new object exclusively (never opens an existing one), mode 0600,
// sized to `size`, and checks owner and size. -1 on failure, errno kept
// (EEXIST when the name is taken).
int create_shared_memory(std::string name, int size);

// Opens an existing object read-write; -1 unless it belongs to this user and
// has exactly `size` bytes.
int open_shared_memory(std::string name, int size);

// create_shared_memory under "/" + prefix + random characters, drawing a new
// name when one is taken. Stores the name used (also on failure, for the log).
int create_unique_shared_memory(const std::string& prefix, int size, std::string* name);

// Process-shared, robust mutex (a peer that dies holding it does not wedge
// the other side).
bool init_mutex(pthread_mutex_t* mutex);
bool init_conditional_variable(pthread_cond_t* condition);

// Locks a robust mutex guarding plain flags: a lock inherited from a dead
// owner is made consistent and kept. 0 or the error of the lock.
int lock_flag_mutex(pthread_mutex_t* mutex);

std::string GetLastErrorStdStr();

// Characters from the operating system's random source; empty if it fails.
std::string generate_random_string(unsigned int length);
char get_random_char();

// Makes sure the pages under buffer[0, size) exist, so that writing them
// cannot raise SIGBUS when the shared-memory file system is short of room;
// false (with an error line) when they cannot be had. `buffer` is the start
// of a mapping of the object open as `descriptor`: kernels that cannot
// populate a mapping have the object's blocks allocated through it instead.
// Whoever writes into the data buffer calls it first for the bytes it will
// write.
bool ensure_pages(char* buffer, unsigned long long size, int descriptor);

// The pages reserved so far in one lasting mapping. A shared-memory object
// keeps the pages it was given until it goes, so only a message larger than
// any before needs its pages reserved again: reserving pages already there
// still walks them all (half a millisecond for an 8 MB image).
class ReservedPages {
 public:
  // As ensure_pages, for the mapping this record belongs to.
  bool ensure(char* buffer, unsigned long long size, int descriptor);

 private:
  unsigned long long reserved_ = 0;
};

// Tests turn populating off to take the road of kernels before 5.14.
void allow_populate_write(bool allowed);

// The whole data buffer, shared, with the given protection; null on failure.
void* map_data_buffer(int descriptor, int protection);

// Accesses to the data buffer, each under the memory mutex. Given a
// descriptor, they map the buffer for that access alone; given the start of a
// lasting mapping (a channel's), they use it and map nothing. A copy into a
// lasting mapping is also given its descriptor to reserve pages through, and
// the record of the pages reserved in it so far.
bool retrieve_data_from_shared_memory_impl(std::function<void(char*)> reader, pthread_mutex_t* memory_mutex,
                                           int descriptor);
bool retrieve_data_from_shared_memory_impl(std::function<void(char*)> reader, pthread_mutex_t* memory_mutex,
                                           char* buffer);
bool copy_data_to_shared_memory_impl(const char* data, unsigned long long size, pthread_mutex_t* memory_mutex,
                                     int descriptor);
bool copy_data_to_shared_memory_impl(const char* data, unsigned long long size, pthread_mutex_t* memory_mutex,
                                     char* buffer, int descriptor = -1, ReservedPages* reserved = nullptr);
bool copy_data_to_shared_memory_impl(const flatbuffers::FlatBufferBuilder& builder, pthread_mutex_t* memory_mutex,
                                     int descriptor);
bool copy_data_to_shared_memory_impl(const flatbuffers::FlatBufferBuilder& builder, pthread_mutex_t* memory_mutex,
                                     char* buffer, int descriptor = -1, ReservedPages* reserved = nullptr);
// As a copy of `size` bytes, but `write` writes them into the buffer itself
// (pages reserved first, under the memory mutex). False when the pages
// cannot be had or `write` answers false.
bool write_to_shared_memory_impl(unsigned long long size, const std::function<bool(char*)>& write,
                                 pthread_mutex_t* memory_mutex, char* buffer, int descriptor = -1,
                                 ReservedPages* reserved = nullptr);
bool operate_on_buffer_impl(std::function<bool(char*)> operation, pthread_mutex_t* memory_mutex, int descriptor);
bool operate_on_buffer_impl(std::function<bool(char*)> operation, pthread_mutex_t* memory_mutex, char* buffer);

}  // namespace kesto::ipc_engine::utils
