#include "models/kesto_world.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "logsink/logger.h"
#include "models/full/model_server.h"
#include "models/full/result_cache.h"
#include "platform/memory.h"

namespace kesto::workload_management {

namespace {
// Constant-initialised: usable by world objects in any static storage.
std::mutex world_mutex;
int64_t world_count = 0;
// While any world lives it holds the result cache, so a world destroyed
// late in static destruction still finds the cache it clears.
ResultCacheLifetime* cache_hold = nullptr;
// Likewise the model server's holder.
ModelServerLifetime* server_hold = nullptr;
}  // namespace

KestoWorld::KestoWorld() {
  std::lock_guard<std::mutex> lock(world_mutex);
  if (world_count++ != 0) return;
  cache_hold = new ResultCacheLifetime();
  server_hold = new ModelServerLifetime();
  get_model_server().create();
}

KestoWorld::~KestoWorld() {
  std::lock_guard<std::mutex> lock(world_mutex);
  const int64_t before = world_count--;
  // The last world object leaves no cached results behind.
  if (before != 1) return;
  try {
    get_model_server().tear_down();
  } catch (const std::exception& e) {
    // A destructor must not throw: the models are released with the server.
    Logging::logger.log(4, "{}", e.what());
  } catch (...) {
  }
  try {
    get_result_cache().clear();
  } catch (...) {
    // A destructor must not throw; the cache only guards its invariants here.
  }
  delete std::exchange(server_hold, nullptr);
  delete std::exchange(cache_hold, nullptr);
  // Image blocks kept for the next evaluation are of no use without a world.
  platform::release_kept_blocks();
}

bool KestoWorld::is_ipc_initialized() { return false; }

ipc::IpcManager* KestoWorld::get_ipc_manager() { return nullptr; }

}  // namespace kesto::workload_management
