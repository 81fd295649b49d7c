// Blocks for large images and tensors.
#pragma once

#include <cstddef>

namespace kesto::platform {

// At most this many freed large blocks, of at most this many bytes in all,
// are kept for reuse.
inline constexpr std::size_t kKeptBlocks = 4;
inline constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 30;

// A block of `length` bytes, given back with release_block. Blocks of 2 MiB
// and more are backed by huge pages where the system allows it, and freed
// ones are kept for the next block of about their size: a host processing
// image after image would otherwise pay for the kernel supplying fresh pages
// every time, which costs several times the copy into them. Throws
// std::bad_alloc when no memory is left.
void* allocate_block(std::size_t length);
void release_block(void* block);

// Copies `length` bytes between blocks that do not overlap. One core does
// not reach the memory's bandwidth, so a large block is copied in parts side
// by side on a few short-lived threads (on this thread alone when none can
// be started).
void copy_bytes(void* to, const void* from, std::size_t length);

// Frees the kept blocks (the last world object going away does this).
void release_kept_blocks();
// Bytes held by kept blocks.
std::size_t kept_block_bytes();

}  // namespace kesto::platform
