// A host on libengine_slim that prints the engine's log lines and tries one
// remote evaluation. The worker-start tests copy it, with the libraries,
// into a folder where graph_worker is missing or cannot be run.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "ipc/client/ipc_evaluator.h"
#include "logsink/logger.h"
#include "models/kesto_world.h"

int main() {
  auto out = std::make_shared<spdlog::logger>("stdout", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  out->set_pattern("%v");
  kesto::Logging::logger.addLogger(out);
  kesto::Logging::logger.setLoggingLevel(0);
  kesto::workload_management::KestoWorld world;
  using namespace kesto::ml_core;
  auto ones = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 1, 2, 2}, BCHW, CPU, FLOAT_32,
                                                   ARBITRARY_CHANNELS);
  try {
    kesto::ipc::IpcEvaluator evaluator(std::make_shared<kesto::ops::AddOp>(ones, 2.0));
    std::printf("evaluator built\n");
    std::printf("status %d\n", evaluator.evaluateToRawMemory().status);
  } catch (const std::runtime_error& failure) {
    std::printf("refused: %s\n", failure.what());
  }
  std::printf("initialised: %d\n", kesto::workload_management::KestoWorld::is_ipc_initialized() ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
