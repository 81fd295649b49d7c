// The world object of libengine_slim: the first remote evaluator under a
// live world starts the worker; the last world to go releases it.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ipc/client/ipc_manager.h"
#include "models/kesto_world.h"

namespace kesto::workload_management {

namespace {
// Constant-initialised, so world objects in any static storage can use them.
std::mutex world_mutex;
int64_t world_count = 0;
bool initialised = false;

// Never destroyed: a world object destroyed late in static destruction
// still finds it.
ipc::IpcManager& binding() {
  static auto* manager = new ipc::IpcManager();
  return *manager;
}
}  // namespace

KestoWorld::KestoWorld() {
  std::lock_guard<std::mutex> lock(world_mutex);
  ++world_count;
}

KestoWorld::~KestoWorld() {
  std::lock_guard<std::mutex> lock(world_mutex);
  if (--world_count != 0 || !initialised) return;
  binding().forget_worker();
  // A host that creates a world again gets a freshly started worker.
  initialised = false;
}

bool KestoWorld::is_ipc_initialized() {
  std::lock_guard<std::mutex> lock(world_mutex);
  return initialised;
}

ipc::IpcManager* KestoWorld::get_ipc_manager() {
  std::lock_guard<std::mutex> lock(world_mutex);
  if (world_count == 0) throw std::runtime_error("Please add KestoWorld to the scope before using IpcEngine!");
  if (initialised) return &binding();
  const std::string worker_path = ipc::worker_executable_path();
  ipc::IpcManager& manager = binding();
  if (!manager.start_worker(worker_path.c_str(), ipc::show_console_flag())) {
    // libworker_control counted this plug-in even though the start failed.
    if (manager.start_was_called()) manager.forget_worker();
    throw std::runtime_error("Failed to initialize IPC!");
  }
  initialised = true;
  return &manager;
}

}  // namespace kesto::workload_management
