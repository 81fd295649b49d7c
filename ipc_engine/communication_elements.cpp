/*
 * Builds the job channel between a host and a worker and drives the hand-over through it. The
 * host's create makes a data buffer and a control block under fresh names, maps both, and
 * initialises the mutexes, conditions and flags; the worker maps the same two objects by name. A
 * request passes from host to worker through signal_processing_request and wait_for_job. The reply
 * comes back through signal_processing_finished and wait_for_processing_finished, each built on
 * one flag guarded by its own mutex and condition. Buffer access goes through helpers that are
 * handed the memory mutex.
 */
#include "ipc_engine/communication_elements.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "logsink/logger.h"

namespace kesto::ipc_engine::utils {
namespace {

using Logging::logger;

// Chooses only which log messages wait_flag writes on failure.
enum class WaitKind { job, processing_finished };

ControlBlock* map_control_block(int descriptor) {
  void* address = mmap(nullptr, kControlBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  return address == MAP_FAILED ? nullptr : static_cast<ControlBlock*>(address);
}

// The data buffer stays mapped for the channel's life: mapping and unmapping
// 100 MB around every access cost milliseconds per large request. Pages are
// still only materialised where a request or reply touches them.
bool map_both(int data_buffer_descriptor, char** data_buffer, int control_block_descriptor,
              ControlBlock** control_block) {
  *control_block = map_control_block(control_block_descriptor);
  // The data buffer is mapped only after the control block is; on failure, whatever did map stays
  // in the fields, where the destructor unmaps it.
  if (*control_block) *data_buffer = static_cast<char*>(map_data_buffer(data_buffer_descriptor, PROT_READ | PROT_WRITE));
  if (*control_block && *data_buffer) return true;
  logger.log(Logging::err, "Error getting pointer to shared memory: {}", GetLastErrorStdStr());
  return false;
}

// Sets the flag under the mutex and wakes every waiter; the flag stays set even when the broadcast
// fails, and a failed lock leaves it unchanged.
bool signal_flag(pthread_mutex_t* mutex, pthread_cond_t* condition, unsigned char* flag) {
  if (lock_flag_mutex(mutex) != 0) return false;
  *flag = 1;
  const int rc = pthread_cond_broadcast(condition);
  pthread_mutex_unlock(mutex);
  return rc == 0;
}

// A failed lock leaves the flag as it was, with no error reported.
void clear_flag(pthread_mutex_t* mutex, unsigned char* flag) {
  if (lock_flag_mutex(mutex) != 0) return;
  *flag = 0;
  pthread_mutex_unlock(mutex);
}

// Waits until the flag is set or the deadline passes. A flag that is set when
// the wait ends is always taken, even if the last timed wait ran out: the
// peer may have set it right at the deadline.
bool wait_flag(pthread_mutex_t* mutex, pthread_cond_t* condition, unsigned char* flag,
               std::chrono::milliseconds timeout, WaitKind kind) {
  timespec deadline{};
  timespec_get(&deadline, TIME_UTC);
  // Builds an absolute deadline from now plus the timeout, carrying nanoseconds into seconds: at
  // 0.9 s past a second with 2,500 ms, total_ns is 1.4e9, so seconds gain 3 and nanoseconds end at
  // 0.4e9.
  const auto total_ns = static_cast<long long>(deadline.tv_nsec) + (timeout.count() % 1000) * 1'000'000LL;
  deadline.tv_sec += static_cast<time_t>(timeout.count() / 1000 + total_ns / 1'000'000'000LL);
  deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000LL);

  int rc = lock_flag_mutex(mutex);
  if (rc == 0) {
    // A wake-up with the flag still clear goes round again; any nonzero result ends the loop.
    while (*flag == 0) {
      rc = pthread_cond_timedwait(condition, mutex, &deadline);
      // EOWNERDEAD means the last holder died holding the mutex; it is marked consistent so the
      // wait can go on, and an error from that repair ends the loop.
      if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
      if (rc != 0) break;
    }
    // The flag is consumed whether or not it was set, so one signal satisfies at most one wait.
    const bool received = *flag != 0;
    *flag = 0;
    pthread_mutex_unlock(mutex);
    if (received) return true;
  }

  // rc here is ETIMEDOUT for an expired deadline, or else the error from the lock, the wait or the
  // consistency repair.
  if (kind == WaitKind::job) {
    if (rc == ETIMEDOUT) {
      logger.log(Logging::info, "{}", "Did not get any job in last 5 seconds.");
    } else {
      logger.log(Logging::err, "{}", "Failed waiting for a job.");
    }
  } else {
    if (rc == ETIMEDOUT) {
      logger.log(Logging::err, "{}", "Remote call did not complete within 2 seconds.");
    } else {
      logger.log(Logging::debug, "{}", "Waiting for processing failed.");
    }
  }
  return false;
}

}  // namespace

std::optional<std::shared_ptr<CommunicationElements>> CommunicationElements::create() {
  std::shared_ptr<CommunicationElements> channel(new CommunicationElements());

  // Each failure below returns nullopt; the half-built object is then destroyed, and its
  // destructor unmaps and unlinks what was already made.
  channel->data_buffer_descriptor_ =
      create_unique_shared_memory("mm_", static_cast<int>(kDataBufferSize), &channel->data_buffer_name_);
  if (channel->data_buffer_descriptor_ < 0) {
    logger.log(Logging::err, "Could not create a file mapping with the name: {}", channel->data_buffer_name_);
    return std::nullopt;
  }
  channel->control_block_descriptor_ =
      create_unique_shared_memory("cm_", kControlBlockSize, &channel->control_block_name_);
  if (channel->control_block_descriptor_ < 0) {
    logger.log(Logging::err, "Could not create a file mapping with the name: {}", channel->control_block_name_);
    return std::nullopt;
  }
  if (!map_both(channel->data_buffer_descriptor_, &channel->data_buffer_, channel->control_block_descriptor_,
                &channel->control_block_)) {
    return std::nullopt;
  }

  ControlBlock* block = channel->control_block_;
  // Only the host initialises the primitives in the block; the worker maps them as they are.
  if (!init_mutex(&block->memory_mutex)) {
    logger.log(Logging::err, "{}", "Could not create a memory mutex");
    return std::nullopt;
  }
  if (!init_conditional_variable(&block->job_request_condition)) {
    logger.log(Logging::err, "{}", "Could not create a memory singal processing event the name: ");
    return std::nullopt;
  }
  if (!init_mutex(&block->job_request_mutex)) {
    logger.log(Logging::err, "{}", "Could not create a processing request mutex");
    return std::nullopt;
  }
  if (!init_conditional_variable(&block->processing_finished_condition)) {
    logger.log(Logging::err, "{}", "Could not create a memory singal processing request event ");
    return std::nullopt;
  }
  if (!init_mutex(&block->processing_finished_mutex)) {
    logger.log(Logging::err, "{}", "Could not create a processing finished mutex");
    return std::nullopt;
  }
  // Both flags start clear, so no request or reply is seen before one is signalled.
  block->job_request_flag = 0;
  block->processing_finished_flag = 0;
  return channel;
}

std::optional<std::shared_ptr<CommunicationElements>> CommunicationElements::create_from_command_line_arguments(
    std::vector<std::string> arguments) {
  std::shared_ptr<CommunicationElements> channel(new CommunicationElements());
  // Element 0 is not used here; fewer than three elements return nullopt.
  if (arguments.size() < 3) {
    logger.log(Logging::err, "Error opening shared memory file: {}", GetLastErrorStdStr());
    return std::nullopt;
  }

  channel->data_buffer_descriptor_ = open_shared_memory(arguments[1], static_cast<int>(kDataBufferSize));
  // The name is stored before the check, but with a descriptor of -1 the destructor does not
  // unlink it.
  channel->data_buffer_name_ = arguments[1];
  if (channel->data_buffer_descriptor_ < 0) {
    logger.log(Logging::err, "Error opening shared memory file: {}", GetLastErrorStdStr());
    return std::nullopt;
  }
  channel->control_block_descriptor_ = open_shared_memory(arguments[2], kControlBlockSize);
  if (channel->control_block_descriptor_ < 0) {
    logger.log(Logging::err, "Error opening shared memory file: {}", GetLastErrorStdStr());
    return std::nullopt;
  }
  channel->control_block_name_ = arguments[2];
  if (!map_both(channel->data_buffer_descriptor_, &channel->data_buffer_, channel->control_block_descriptor_,
                &channel->control_block_)) {
    return std::nullopt;
  }
  return channel;
}

// Both sides unlink both names when they destroy their channel.
CommunicationElements::~CommunicationElements() {
  if (data_buffer_) munmap(data_buffer_, kDataBufferSize);
  if (data_buffer_descriptor_ >= 0) {
    close(data_buffer_descriptor_);
    shm_unlink(data_buffer_name_.c_str());
  }
  if (control_block_) munmap(control_block_, kControlBlockSize);
  if (control_block_descriptor_ >= 0) {
    close(control_block_descriptor_);
    shm_unlink(control_block_name_.c_str());
  }
}

std::vector<std::string> CommunicationElements::all_object_names() const {
  // The two placeholder entries fill positions 3 and 4, so the async block's names, appended after
  // them, land at 5 and 6.
  return {data_buffer_name_, control_block_name_, "dummy name", "dummy name"};
}

bool CommunicationElements::signal_processing_request() {
  return signal_flag(&control_block_->job_request_mutex, &control_block_->job_request_condition,
                     &control_block_->job_request_flag);
}

// A default Timings supplies the timeout here, not the timings loaded from the environment.
bool CommunicationElements::wait_for_job() { return wait_for_job(Timings{}.job_wait); }

bool CommunicationElements::wait_for_job(std::chrono::milliseconds timeout) {
  return wait_flag(&control_block_->job_request_mutex, &control_block_->job_request_condition,
                   &control_block_->job_request_flag, timeout, WaitKind::job);
}

bool CommunicationElements::signal_processing_finished() {
  return signal_flag(&control_block_->processing_finished_mutex, &control_block_->processing_finished_condition,
                     &control_block_->processing_finished_flag);
}

bool CommunicationElements::wait_for_processing_finished() {
  return wait_for_processing_finished(Timings{}.reply_slice);
}

bool CommunicationElements::wait_for_processing_finished(std::chrono::milliseconds timeout) {
  return wait_flag(&control_block_->processing_finished_mutex, &control_block_->processing_finished_condition,
                   &control_block_->processing_finished_flag, timeout, WaitKind::processing_finished);
}

void CommunicationElements::clear_flags() {
  clear_flag(&control_block_->job_request_mutex, &control_block_->job_request_flag);
  clear_flag(&control_block_->processing_finished_mutex, &control_block_->processing_finished_flag);
}

// Every buffer accessor hands the shared memory mutex and the mapped buffer to a helper; the
// writing ones also pass the descriptor and the reserved-page record.
bool CommunicationElements::copy_data_to_shared_memory(const char* data, unsigned long long size) {
  return copy_data_to_shared_memory_impl(data, size, &control_block_->memory_mutex, data_buffer_,
                                         data_buffer_descriptor_, &reserved_pages_);
}

bool CommunicationElements::copy_data_to_shared_memory(const flatbuffers::FlatBufferBuilder& builder) {
  return copy_data_to_shared_memory_impl(builder, &control_block_->memory_mutex, data_buffer_, data_buffer_descriptor_,
                                         &reserved_pages_);
}

bool CommunicationElements::write_to_shared_memory(unsigned long long size, const std::function<bool(char*)>& write) {
  return write_to_shared_memory_impl(size, write, &control_block_->memory_mutex, data_buffer_, data_buffer_descriptor_,
                                     &reserved_pages_);
}

bool CommunicationElements::retrieve_data_from_shared_memory(std::function<void(char*)> reader) {
  return retrieve_data_from_shared_memory_impl(std::move(reader), &control_block_->memory_mutex, data_buffer_);
}

bool CommunicationElements::operate_on_buffer(std::function<bool(char*)> operation) {
  return operate_on_buffer_impl(std::move(operation), &control_block_->memory_mutex, data_buffer_);
}

}  // namespace kesto::ipc_engine::utils
