// Test helper: runs a call on a thread with the small stack that plug-in
// hosts give their secondary threads (512 KiB), and rethrows what it threw.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>

namespace kesto::testing {

constexpr std::size_t kPluginThreadStack = 512 * 1024;

inline void runOnSmallStack(const std::function<void()>& call, std::size_t stack = kPluginThreadStack) {
  struct Job {
    const std::function<void()>* call;
    std::exception_ptr error;
  } job{&call, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          (*j->call)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) throw std::runtime_error("could not start a thread");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace kesto::testing
