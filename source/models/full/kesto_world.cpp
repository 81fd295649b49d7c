#include "models/kesto_world.h"

#include <cstdint>
#include <mutex>

#include "logsink/logger.h"
#include "models/full/result_cache.h"

namespace kesto::workload_management {

namespace {
std::mutex world_mutex;
int64_t world_count = 0;
}  // namespace

KestoWorld::KestoWorld() {
  std::lock_guard<std::mutex> lock(world_mutex);
  ++world_count;
}

KestoWorld::~KestoWorld() {
  std::lock_guard<std::mutex> lock(world_mutex);
  const int64_t before = world_count--;
  // The last world object leaves no cached results behind.
  if (before != 1) return;
  try {
    get_result_cache().clear();
  } catch (...) {
    // A destructor must not throw; the cache only guards its invariants here.
  }
}

bool KestoWorld::is_ipc_initialized() { return false; }

ipc::IpcManager* KestoWorld::get_ipc_manager() { return nullptr; }

}  // namespace kesto::workload_management
