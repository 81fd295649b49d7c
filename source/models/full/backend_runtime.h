// Process-wide switches of the tensor library that concern backends. The
// Metal calls go through the platform layer, where they do nothing without a
// Metal backend.
#pragma once

namespace kesto::ml_core {

// Two fusion entries: dynamic shapes depth 1, then static shapes depth 1.
void setJitOptimizations();
// The seed widened with its sign and taken as unsigned.
void mpsManualSeed(int seed);
// Empties the Metal allocator's cache and logs its memory.
void report_mps_memory();

}  // namespace kesto::ml_core
