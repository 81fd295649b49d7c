#pragma once
// Shortened channel timings for the worker managers and workers a test starts
// while this object lives.
#include <cstdlib>

#include "ipc_engine/utils.h"

namespace kesto::testing {

class ScopedTimings {
 public:
  explicit ScopedTimings(const ipc_engine::utils::Timings& timings) {
    setenv(ipc_engine::utils::kTimingsVariable, timings.to_environment_value().c_str(), 1);
  }
  ~ScopedTimings() { unsetenv(ipc_engine::utils::kTimingsVariable); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;
};

}  // namespace kesto::testing
