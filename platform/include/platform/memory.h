// Blocks for large images and tensors.
#pragma once

#include <cstddef>

namespace kesto::platform {

// A block of `length` bytes, released with std::free. Blocks of 2 MiB and more
// are backed by huge pages where the system allows it: filling a fresh block
// page by page otherwise costs several times the copy into it. Throws
// std::bad_alloc when no memory is left.
void* allocate_block(std::size_t length);

}  // namespace kesto::platform
