// The Metal (MPS) calls of the tensor library that the engine uses. This
// libtorch has the MPS device type but no MPS backend, generator or
// allocator hooks; here the calls exist and do nothing, so the engine's MPS
// paths compile and a macOS build swaps only this folder.
#pragma once

#include <cstdint>

namespace kesto::platform::mps {

// Whether tensors can be placed on the Metal device in this process.
bool is_available();

// Seeds the Metal device's random generator. Without the backend there is no
// generator to seed.
void manual_seed(uint64_t seed);

// Returns the Metal allocator's cached blocks to the system.
void empty_cache();

// Bytes the Metal driver has allocated for this process (0 without backend).
uint64_t driver_allocated_memory();

// Bytes the Metal allocator currently holds for tensors (0 without backend).
uint64_t current_allocated_memory();

// Upper bound of the Metal allocator as a fraction of the recommended working
// set size.
void set_memory_fraction(double fraction);

}  // namespace kesto::platform::mps
