#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace kesto::platform {

void* allocate_block(std::size_t length) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* block = nullptr;
  if (length >= kHugePage) {
    block = std::aligned_alloc(kHugePage, (length + kHugePage - 1) / kHugePage * kHugePage);
    if (block) madvise(block, length, MADV_HUGEPAGE);
  } else {
    block = std::malloc(length > 0 ? length : 1);
  }
  if (!block) throw std::bad_alloc();
  return block;
}

}  // namespace kesto::platform
