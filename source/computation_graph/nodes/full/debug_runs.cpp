// Runs of the debugging nodes, and the sleeping pass-through node.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <ATen/ATen.h>

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/debug_nodes.h"
#include "computation_graph/nodes/full/input_tensor.h"
#include "computation_graph/nodes/full/sleep_and_pass.h"
#include "image/full/debug_display.h"
#include "logsink/logger.h"

namespace kesto {

using namespace ml_core;

NodeRunResult SleepAndPassTensor::run() {
  if (milliseconds.value > 0) {
    // The wait is given in nanoseconds, milliseconds x 1000000, widened to int64_t before the
    // multiplication so that 3000 ms (3e9 ns) still fits; zero or negative values skip the sleep.
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(milliseconds.value) * 1000000));
  }
  return {0, input_tensor(input.value)};
}

NodeRunResult DebugValueOp::run() {
  const KestoTensor tensor = input_tensor(op.value);
  Logging::logger.log(Logging::err, "{}:", string.value);
  // Only the clone is printed; the tensor that was read is what the node returns.
  const KestoTensor copy = cloneTensor(tensor);
  at::print(std::cout, copy.tensor, 80);
  std::cout << std::cout.widen('\n');
  std::cout.flush();
  return {0, tensor};
}

NodeRunResult DebugImageOp::run() {
  const KestoTensor tensor = input_tensor(op.value);
  // A picture that cannot be made costs the picture, not the evaluation.
  plotTensorSkippingFailures(tensor, string.value);
  return {0, tensor};
}

NodeRunResult CrashOp::run() {
  const char* allowed = std::getenv(kAllowCrashNodeVariable);
  // The process exits only when the environment variable named by kAllowCrashNodeVariable is
  // exactly "1"; if it is unset or holds any other value, the node logs and throws
  // std::runtime_error, so only the evaluation fails.
  if (!allowed || std::string(allowed) != "1") {
    Logging::logger.log(Logging::err, "crash node refused: {} is not 1", kAllowCrashNodeVariable);
    throw std::runtime_error(std::string("crash node refused: ") + kAllowCrashNodeVariable + " is not 1");
  }
  std::cerr << "Crash op is going to crash" << std::cerr.widen('\n');
  std::cerr.flush();
  // Exits with status 1 and returns no result; the flush above puts the message out first.
  std::exit(1);
}

}  // namespace kesto

KESTO_REGISTER_NODE(SleepAndPassTensor);
