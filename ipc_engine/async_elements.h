// The side channel beside a job: the host's heartbeat, the cancel request and
// the worker's progress, in one 192-byte shared-memory block without a lock.
// Each record is guarded by a write counter and a commit counter, so a reader
// either gets a consistent copy or is told that none is available right now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ipc_engine/utils.h"

namespace kesto::ipc_engine::utils {

// Little-endian layout shared by both processes; each record starts a 64-byte
// line. Counters and data are only touched through atomic operations.
struct AsyncBlock {
  int64_t heartbeat;
  unsigned char reserved0[56];
  uint32_t cancel_write_counter;
  uint32_t reserved1;
  unsigned char cancelled;
  unsigned char reserved2[3];
  uint32_t cancel_commit_counter;
  unsigned char reserved3[48];
  uint32_t progress_write_counter;
  uint32_t reserved4;
  uint32_t progress_done;
  uint32_t progress_total;
  uint32_t progress_commit_counter;
  unsigned char reserved5[44];
};
static_assert(sizeof(AsyncBlock) == static_cast<std::size_t>(kAsyncBlockSize));
static_assert(offsetof(AsyncBlock, cancel_write_counter) == 64);
static_assert(offsetof(AsyncBlock, cancelled) == 72);
static_assert(offsetof(AsyncBlock, cancel_commit_counter) == 76);
static_assert(offsetof(AsyncBlock, progress_write_counter) == 128);
static_assert(offsetof(AsyncBlock, progress_done) == 136);
static_assert(offsetof(AsyncBlock, progress_total) == 140);
static_assert(offsetof(AsyncBlock, progress_commit_counter) == 144);

class AsyncElements {
 public:
  // Host: creates and maps the block under a fresh name.
  static std::optional<std::shared_ptr<AsyncElements>> create();
  // Worker: opens the block named by element 0 (command-line argument 5).
  static std::optional<std::shared_ptr<AsyncElements>> create_from_command_line_arguments(
      std::vector<std::string> arguments);

  ~AsyncElements();
  AsyncElements(const AsyncElements&) = delete;
  AsyncElements& operator=(const AsyncElements&) = delete;

  // The worker's command-line arguments 5 and 6.
  std::vector<std::string> get_object_names() const;

  void make_host_heartbeat();
  bool host_heartbeat_happened();

  void cancell_job();
  void reset_cancellation();
  bool is_job_cancelled(bool* cancelled);

  void set_progress(unsigned long long done, unsigned long long total);
  bool get_progress(unsigned long long* done, unsigned long long* total);

  AsyncBlock* block() const { return block_; }

 private:
  AsyncElements();
  void write_cancel_record(unsigned char cancelled);

  std::string name_;
  int descriptor_ = -1;
  AsyncBlock* block_ = nullptr;
  int64_t last_heartbeat_ = 0;
  std::random_device random_device_;
  std::mt19937 engine_;
  std::uniform_int_distribution<int> distribution_;
};

}  // namespace kesto::ipc_engine::utils
