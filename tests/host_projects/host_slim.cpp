// A host on libengine_slim alone: (ones + 2) over a 1x3x8x8 image. With the
// argument "remote" graph_worker (beside libengine_slim) evaluates it;
// without it the host only builds and hashes the graph.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "ipc/client/ipc_evaluator.h"
#include "logsink/logger.h"
#include "models/kesto_world.h"

int main(int argc, char** argv) {
  // The README's way of seeing the engine's warnings and errors.
  kesto::Logging::logger.addLogger(spdlog::stderr_color_mt("kesto"));
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::warn);
  kesto::workload_management::KestoWorld world;
  using namespace kesto::ml_core;
  auto ones = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 3, 8, 8}, BCHW, CPU, FLOAT_32, RGB);
  auto sum = std::make_shared<kesto::ops::AddOp>(ones, 2.0);
  std::printf("slim host: %d nodes, hash %s\n", sum->get_n_nodes(), sum->hash().to_hex(8).c_str());
  if (argc < 2 || std::strcmp(argv[1], "remote") != 0) return sum->get_n_nodes() == 2 ? 0 : 1;
  try {
    kesto::ipc::IpcEvaluator evaluator(sum);
    auto result = evaluator.evaluateToRawMemory();
    if (result.status != 0) return 1;
    const float* values = static_cast<const float*>(result.value->get_data_ptr());
    std::printf("slim host: %lld bytes, first value %g\n", static_cast<long long>(result.value->get_memory_size()),
                values[0]);
    return result.value->get_memory_size() == 3 * 8 * 8 * 4 && values[0] == 3.0f ? 0 : 1;
  } catch (const std::exception& failure) {
    std::printf("slim host: %s\n", failure.what());
    return 1;
  }
}
