/*
 * Availability asks the tensor library; every other Metal call does nothing or reports zero bytes.
 */
#include "platform/mps.h"

#include <ATen/Context.h>

namespace kesto::platform::mps {

bool is_available() { return at::hasMPS(); }

void manual_seed(uint64_t) {}

void empty_cache() {}

uint64_t driver_allocated_memory() { return 0; }

uint64_t current_allocated_memory() { return 0; }

void set_memory_fraction(double) {}

}  // namespace kesto::platform::mps
