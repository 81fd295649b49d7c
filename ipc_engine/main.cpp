// The worker program: evaluates the graphs a host sends through the
// shared-memory objects named on its command line.
#include <filesystem>
#include <memory>

#include "ipc/worker/computation_graph_response_logic.h"
#include "ipc_engine/worker.h"
#include "logsink/logger.h"
#include "models/kesto_world.h"

int main(int argc, char** argv) {
  kesto::workload_management::KestoWorld world;
  int exit_code = 1;
  {
    std::error_code ignored;
    const auto log_path = std::filesystem::temp_directory_path(ignored) / "kesto-logs" /
                          (kesto::ipc_engine::worker::random_string(16) + ".txt");
    kesto::Logging::logger.InitFileLogger(log_path, KESTO_VERSION_MAJOR, KESTO_VERSION_MINOR, KESTO_VERSION_PATCH);
    kesto::Logging::logger.setLoggingLevel(3);

    auto logic = std::shared_ptr<kesto::ipc::worker::ComputationGraphResponseLogic>(
        new kesto::ipc::worker::ComputationGraphResponseLogic());
    kesto::ipc_engine::worker::Worker worker(logic);
    if (!worker.startup(argc, argv)) {
      kesto::Logging::logger.log(kesto::Logging::err, "{}", "Failed connecting to communication elements.");
    } else {
      exit_code = worker.main_loop();
    }
  }
  return exit_code;
}
