// Memory objects over bytes the engine already holds, such as a block read
// off the wire: taking them over saves copying the block once more.
#pragma once

#include <memory>
#include <string>

#include "ml_core/raw_memory.h"

namespace kesto {

// The object owns `bytes` (at least the block's size, else
// std::invalid_argument) and hands them back with itself; a copy of it gets a
// block of its own, as a copy of any owning object does. CPU memory only.
std::shared_ptr<RawMemoryObject> memoryTakingBytes(std::string&& bytes, RawMemoryMetadata metadata);

// The object owns `block` (from platform::allocate_block, at least the
// block's size) and releases it with itself; on a refusal the caller keeps it.
std::shared_ptr<RawMemoryObject> memoryTakingBlock(void* block, RawMemoryMetadata metadata);

}  // namespace kesto
