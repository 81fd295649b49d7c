// The world object a host keeps alive while it uses the engine. World
// objects are counted process-wide; the first and the last one set up and
// tear down what the process shares (in libengine_full the result cache
// and the model server, in libengine_slim the worker process).
#pragma once

namespace kesto::ipc {
class IpcManager;
}

namespace kesto::workload_management {

class KestoWorld {
 public:
  KestoWorld();
  ~KestoWorld();
  KestoWorld(const KestoWorld&) = delete;
  KestoWorld& operator=(const KestoWorld&) = delete;

  // Whether the worker-control binding started a worker (libengine_slim).
  static bool is_ipc_initialized();
  // The worker-control binding; null in libengine_full.
  static ipc::IpcManager* get_ipc_manager();
};

}  // namespace kesto::workload_management
