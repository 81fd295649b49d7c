#include "platform/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace kesto::platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct Block {
  void* address = nullptr;
  std::size_t capacity = 0;
};

// Large blocks given out and large blocks kept for reuse. Plain arrays under
// a constant-initialised mutex: usable from any static constructor or
// destructor, and nothing to destroy at exit.
struct Pool {
  std::mutex mutex;
  std::array<Block, 64> live{};   // capacity of each large block given out
  // Oldest first, packed at the front.
  std::array<Block, kKeptBlocks> kept{};
  std::size_t kept_count = 0;
  std::size_t kept_bytes = 0;
};
Pool pool;

// Removes kept block `index` (not freeing it), keeping the rest in order.
void drop_kept(std::size_t index) {
  pool.kept_bytes -= pool.kept[index].capacity;
  for (std::size_t i = index; i + 1 < pool.kept_count; ++i) pool.kept[i] = pool.kept[i + 1];
  pool.kept[--pool.kept_count] = {};
}

std::size_t rounded(std::size_t length) { return (length + kHugePage - 1) / kHugePage * kHugePage; }

void remember_live(void* address, std::size_t capacity) {
  for (auto& entry : pool.live) {
    if (!entry.address) {
      entry = {address, capacity};
      return;
    }
  }
  // Untracked blocks are simply freed when they come back.
}

}  // namespace

void* allocate_block(std::size_t length) {
  if (length < kHugePage) {
    void* block = std::malloc(length > 0 ? length : 1);
    if (!block) throw std::bad_alloc();
    return block;
  }
  const std::size_t capacity = rounded(length);
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    // The best fitting kept block, wasting at most a quarter of it.
    Block* best = nullptr;
    for (auto& entry : pool.kept) {
      if (entry.address && entry.capacity >= capacity && entry.capacity <= capacity + capacity / 4 &&
          (!best || entry.capacity < best->capacity))
        best = &entry;
    }
    if (best) {
      const Block taken = *best;
      drop_kept(static_cast<std::size_t>(best - pool.kept.data()));
      remember_live(taken.address, taken.capacity);
      return taken.address;
    }
  }
  void* block = std::aligned_alloc(kHugePage, capacity);
  if (!block) throw std::bad_alloc();
  madvise(block, capacity, MADV_HUGEPAGE);
  std::lock_guard<std::mutex> lock(pool.mutex);
  remember_live(block, capacity);
  return block;
}

void release_block(void* block) {
  if (!block) return;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (auto& entry : pool.live) {
      if (entry.address != block) continue;
      const Block returned = entry;
      entry = {};
      if (returned.capacity > kMaxKeptBytes) break;
      // Room is made by dropping the oldest kept blocks first.
      while (pool.kept_count == kKeptBlocks || pool.kept_bytes + returned.capacity > kMaxKeptBytes) {
        std::free(pool.kept.front().address);
        drop_kept(0);
      }
      pool.kept[pool.kept_count++] = returned;
      pool.kept_bytes += returned.capacity;
      return;
    }
  }
  std::free(block);
}

void release_kept_blocks() {
  std::array<Block, kKeptBlocks> dropped;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    dropped = pool.kept;
    pool.kept = {};
    pool.kept_count = 0;
    pool.kept_bytes = 0;
  }
  for (const auto& block : dropped) std::free(block.address);
}

std::size_t kept_block_bytes() {
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.kept_bytes;
}

void copy_bytes(void* to, const void* from, std::size_t length) {
  // Below a few MiB per part, starting a thread costs more than it saves;
  // beyond four parts the memory, not the cores, sets the pace.
  constexpr std::size_t kMinPart = std::size_t{2} << 20;
  constexpr std::size_t kMaxParts = 4;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min({kMaxParts, cores, length / kMinPart});
  auto* out = static_cast<char*>(to);
  const auto* in = static_cast<const char*>(from);
  if (parts < 2) {
    if (length > 0) std::memcpy(out, in, length);
    return;
  }
  // Parts start on cache-line boundaries of the destination's offsets.
  const std::size_t part = (length / parts + 63) & ~std::size_t{63};
  std::array<std::thread, kMaxParts> helpers;
  std::size_t taken = 1;  // parts handed to a helper, and part 0
  for (; taken < parts; ++taken) {
    const std::size_t begin = taken * part;
    const std::size_t end = taken + 1 == parts ? length : begin + part;
    try {
      helpers[taken] = std::thread([=] { std::memcpy(out + begin, in + begin, end - begin); });
    } catch (...) {
      // No thread to be had (std::system_error, or no memory for one).
      break;
    }
  }
  // Part 0 and every part no helper could take are copied here.
  std::memcpy(out, in, part);
  if (taken < parts) std::memcpy(out + taken * part, in + taken * part, length - taken * part);
  for (auto& helper : helpers) {
    if (helper.joinable()) helper.join();
  }
}

}  // namespace kesto::platform
