// The job channel between a host and one worker process: a data buffer that
// carries a request in and the reply back in the same bytes, and a control
// block with the process-shared mutexes, conditions and flags of the hand-over.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc_engine/utils.h"

namespace kesto::ipc_engine::utils {

// Layout of the control block, shared by both processes. Each flag is read and
// written only under its own mutex.
struct ControlBlock {
  pthread_cond_t job_request_condition;
  unsigned char job_request_flag;
  pthread_mutex_t job_request_mutex;
  pthread_cond_t processing_finished_condition;
  unsigned char processing_finished_flag;
  pthread_mutex_t processing_finished_mutex;
  pthread_mutex_t memory_mutex;
};
static_assert(sizeof(ControlBlock) <= static_cast<std::size_t>(kControlBlockSize),
              "the control block must fit its 304-byte object");
static_assert(offsetof(ControlBlock, job_request_flag) == sizeof(pthread_cond_t));
static_assert(offsetof(ControlBlock, job_request_mutex) < offsetof(ControlBlock, processing_finished_condition));
static_assert(offsetof(ControlBlock, processing_finished_mutex) < offsetof(ControlBlock, memory_mutex));
#if defined(__GLIBC__) && defined(__x86_64__)
// glibc x86_64: conditions of 48 bytes, mutexes of 40, natural alignment.
static_assert(offsetof(ControlBlock, job_request_mutex) == 56);
static_assert(offsetof(ControlBlock, processing_finished_condition) == 96);
static_assert(offsetof(ControlBlock, processing_finished_flag) == 144);
static_assert(offsetof(ControlBlock, processing_finished_mutex) == 152);
static_assert(offsetof(ControlBlock, memory_mutex) == 192);
static_assert(sizeof(ControlBlock) == 232);
#endif

class CommunicationElements {
 public:
  // Host: creates both objects under fresh names and initialises the block.
  static std::optional<std::shared_ptr<CommunicationElements>> create();
  // Worker: opens the data buffer named by element 1 and the control block
  // named by element 2 (the worker's command-line arguments 0 to 4).
  static std::optional<std::shared_ptr<CommunicationElements>> create_from_command_line_arguments(
      std::vector<std::string> arguments);

  ~CommunicationElements();
  CommunicationElements(const CommunicationElements&) = delete;
  CommunicationElements& operator=(const CommunicationElements&) = delete;

  // The worker's command-line arguments 1 to 4.
  std::vector<std::string> all_object_names() const;

  bool signal_processing_request();
  bool wait_for_job();
  bool wait_for_job(std::chrono::milliseconds timeout);
  bool signal_processing_finished();
  bool wait_for_processing_finished();
  bool wait_for_processing_finished(std::chrono::milliseconds timeout);
  // Host: drops whatever request or reply flag is left, before a new request.
  void clear_flags();

  bool copy_data_to_shared_memory(const char* data, unsigned long long size);
  bool copy_data_to_shared_memory(const flatbuffers::FlatBufferBuilder& builder);
  // Host: the request is written by `write` straight into the first `size`
  // bytes of the buffer, whose pages are reserved as for a copy.
  bool write_to_shared_memory(unsigned long long size, const std::function<bool(char*)>& write);
  bool retrieve_data_from_shared_memory(std::function<void(char*)> reader);
  bool operate_on_buffer(std::function<bool(char*)> operation);

  ControlBlock* control_block() const { return control_block_; }
  // The data buffer's object, for reserving its pages before writing.
  int data_buffer_descriptor() const { return data_buffer_descriptor_; }

 private:
  CommunicationElements() = default;

  std::string data_buffer_name_;
  int data_buffer_descriptor_ = -1;
  // Mapped read-write from creation to destruction; touched only under the
  // memory mutex, as is the record of its pages reserved so far.
  char* data_buffer_ = nullptr;
  ReservedPages reserved_pages_;
  std::string control_block_name_;
  int control_block_descriptor_ = -1;
  ControlBlock* control_block_ = nullptr;
};

}  // namespace kesto::ipc_engine::utils
