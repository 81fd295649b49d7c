/*
 * Maps one shared-memory block holding the host's heartbeat, the cancel flag and the worker's
 * progress, and reads and writes them without a lock. The host calls create, which makes the block
 * under a fresh name, and the worker calls create_from_command_line_arguments with that name.
 * Heartbeats are plain atomic stores of a random number. The cancel and progress records go
 * through write_record and read_record, whose paired counters let a reader detect an overlapping
 * write and report failure instead of returning a torn copy.
 */
#include "ipc_engine/async_elements.h"

#include <sys/mman.h>
#include <unistd.h>

#include "logsink/logger.h"

namespace kesto::ipc_engine::utils {
namespace {

using Logging::logger;

// Returns null when mmap fails, so both factories test one pointer; the mapping is shared, so each
// process sees the other's stores.
AsyncBlock* map_block(int descriptor) {
  void* address = mmap(nullptr, kAsyncBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  return address == MAP_FAILED ? nullptr : static_cast<AsyncBlock*>(address);
}

// Record write. The write counter goes odd while the data change; the closing
// increments make both counters equal again. Atomic increments keep the
// counters balanced when two writers (host cancel, worker reset) overlap: a
// reader sees them equal only when no write is under way.
template <typename StoreData>
void write_record(uint32_t* write_counter, uint32_t* commit_counter, StoreData store_data) {
  __atomic_fetch_add(write_counter, 1u, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  store_data();
  __atomic_fetch_add(write_counter, 1u, __ATOMIC_RELEASE);
  // The commit counter moves by two per write, matching the write counter's two steps: counters at
  // 4 and 4 end a write at 6 and 6.
  __atomic_fetch_add(commit_counter, 2u, __ATOMIC_RELEASE);
}

// Record read: the counters must agree before the copy and the write counter
// must be unchanged after it, else a write overlapped the copy.
template <typename LoadData>
bool read_record(uint32_t* write_counter, uint32_t* commit_counter, LoadData load_data) {
  const uint32_t before = __atomic_load_n(write_counter, __ATOMIC_ACQUIRE);
  const uint32_t commit = __atomic_load_n(commit_counter, __ATOMIC_ACQUIRE);
  // Odd or unequal counters mean a write is under way or its commit has not landed: write 5 with
  // commit 4, or write 6 with commit 4, both fail here.
  if ((before & 1u) != 0 || before != commit) return false;
  load_data();
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(write_counter, __ATOMIC_RELAXED) == before;
}

}  // namespace

// Heartbeat values are drawn from 0 to 1,000,000 inclusive, with the engine seeded once from
// /dev/urandom.
AsyncElements::AsyncElements()
    : random_device_("/dev/urandom"), engine_(random_device_()), distribution_(0, 1'000'000) {}

std::optional<std::shared_ptr<AsyncElements>> AsyncElements::create() {
  std::shared_ptr<AsyncElements> elements(new AsyncElements());
  elements->descriptor_ = create_unique_shared_memory("hb_", kAsyncBlockSize, &elements->name_);
  if (elements->descriptor_ < 0) {
    logger.log(Logging::err, "Could not create a file mapping with the name: {}", elements->name_);
    return std::nullopt;
  }
  elements->block_ = map_block(elements->descriptor_);
  if (!elements->block_) {
    logger.log(Logging::err, "Error getting pointer to shared memory: {}", GetLastErrorStdStr());
    return std::nullopt;
  }
  return elements;
}

std::optional<std::shared_ptr<AsyncElements>> AsyncElements::create_from_command_line_arguments(
    std::vector<std::string> arguments) {
  std::shared_ptr<AsyncElements> elements(new AsyncElements());
  // With no arguments the descriptor stays -1, so the check below returns nullopt before element 0
  // is read.
  if (!arguments.empty()) elements->descriptor_ = open_shared_memory(arguments[0], kAsyncBlockSize);
  if (elements->descriptor_ < 0) {
    logger.log(Logging::err, "Error opening shared memory file: {}", GetLastErrorStdStr());
    return std::nullopt;
  }
  elements->name_ = arguments[0];
  elements->block_ = map_block(elements->descriptor_);
  if (!elements->block_) {
    logger.log(Logging::err, "Error getting pointer to shared memory: {}", GetLastErrorStdStr());
    return std::nullopt;
  }
  return elements;
}

// Runs on whichever side owns the object, host or worker, and unlinks the name there too; a failed
// factory leaves the descriptor at -1 or the block null, so only what was set up is released.
AsyncElements::~AsyncElements() {
  if (block_) munmap(block_, kAsyncBlockSize);
  if (descriptor_ >= 0) {
    close(descriptor_);
    shm_unlink(name_.c_str());
  }
}

std::vector<std::string> AsyncElements::get_object_names() const { return {name_, ""}; }

void AsyncElements::make_host_heartbeat() {
  const int64_t value = distribution_(engine_);
  __atomic_store_n(&block_->heartbeat, value, __ATOMIC_RELEASE);
}

// Reports whether the value changed since this object last read it; the first call compares
// against 0, and each call records the value it saw.
bool AsyncElements::host_heartbeat_happened() {
  const int64_t value = __atomic_load_n(&block_->heartbeat, __ATOMIC_ACQUIRE);
  const bool happened = value != last_heartbeat_;
  last_heartbeat_ = value;
  return happened;
}

void AsyncElements::write_cancel_record(unsigned char cancelled) {
  write_record(&block_->cancel_write_counter, &block_->cancel_commit_counter,
               [&] { __atomic_store_n(&block_->cancelled, cancelled, __ATOMIC_RELAXED); });
}

void AsyncElements::cancell_job() { write_cancel_record(1); }

void AsyncElements::reset_cancellation() { write_cancel_record(0); }

bool AsyncElements::is_job_cancelled(bool* cancelled) {
  unsigned char value = 0;
  if (!read_record(&block_->cancel_write_counter, &block_->cancel_commit_counter,
                   [&] { value = __atomic_load_n(&block_->cancelled, __ATOMIC_RELAXED); })) {
    return false;
  }
  *cancelled = value != 0;
  return true;
}

void AsyncElements::set_progress(unsigned long long done, unsigned long long total) {
  // Only the low 32 bits of each count are stored: a done of 4,294,967,301 is read back as 5.
  const auto low_done = static_cast<uint32_t>(done);
  const auto low_total = static_cast<uint32_t>(total);
  write_record(&block_->progress_write_counter, &block_->progress_commit_counter, [&] {
    __atomic_store_n(&block_->progress_done, low_done, __ATOMIC_RELAXED);
    __atomic_store_n(&block_->progress_total, low_total, __ATOMIC_RELAXED);
  });
}

bool AsyncElements::get_progress(unsigned long long* done, unsigned long long* total) {
  uint32_t read_done = 0;
  uint32_t read_total = 0;
  if (!read_record(&block_->progress_write_counter, &block_->progress_commit_counter, [&] {
        read_done = __atomic_load_n(&block_->progress_done, __ATOMIC_RELAXED);
        read_total = __atomic_load_n(&block_->progress_total, __ATOMIC_RELAXED);
      })) {
    // The outputs stay untouched while a write overlaps, so a caller must check the result before
    // using them.
    return false;
  }
  *done = read_done;
  *total = read_total;
  return true;
}

}  // namespace kesto::ipc_engine::utils
