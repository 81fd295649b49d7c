/*
 * Sets process-wide switches of the tensor library: the JIT fusion strategy, the Metal random
 * seed, and a report of Metal allocator memory.
 */
#include "models/full/backend_runtime.h"

#include <cstdint>

#include <torch/csrc/jit/api/module.h>

#include "logsink/logger.h"
#include "platform/mps.h"

namespace kesto::ml_core {

void setJitOptimizations() {
  torch::jit::FusionStrategy strategy = {{torch::jit::FusionBehavior::DYNAMIC, 1},
                                         {torch::jit::FusionBehavior::STATIC, 1}};
  torch::jit::setFusionStrategy(strategy);
}

// The int is widened to int64_t and then taken as uint64_t, so a seed of -1 reaches the generator
// as 2^64 − 1.
void mpsManualSeed(int seed) { platform::mps::manual_seed(static_cast<uint64_t>(static_cast<int64_t>(seed))); }

void report_mps_memory() {
  platform::mps::empty_cache();
  Logging::logger.log(2, "driver: {}, mps: {}", platform::mps::driver_allocated_memory() / 1038336,
                      platform::mps::current_allocated_memory() / 1038336);
  platform::mps::set_memory_fraction(2.0);
}

}  // namespace kesto::ml_core
