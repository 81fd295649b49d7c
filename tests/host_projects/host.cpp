// The README's host, as a host developer would write it: (ones + 2) over a
// 1x3x8x8 image, evaluated in process.
#include <cstdio>
#include <memory>
#include <vector>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "ml_core/progress.h"
#include "models/kesto_world.h"

// Never asks to cancel, and prints the processed and total counts it inherits each time progress
// is reported.
class Progress final : public kesto::ml_core::ProgressCallback {
 public:
  bool is_cancelled() override { return false; }
  void on_progress() override { std::printf("%d of %d\n", processed, total); }
};

int main() {
  // The world is made before any op and lives until main returns.
  kesto::workload_management::KestoWorld world;
  using namespace kesto::ml_core;
  auto ones = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 3, 8, 8}, BCHW, CPU, FLOAT_32, RGB);
  auto sum = std::make_shared<kesto::ops::AddOp>(ones, 2.0);
  kesto::computation_graph::GraphEvaluator evaluator(sum);
  auto result = evaluator.evaluateToRawMemory(std::make_shared<Progress>());
  if (result.status != 0) return 1;
  const float* values = static_cast<const float*>(result.value->get_data_ptr());
  std::printf("host: %lld bytes, first value %g\n", static_cast<long long>(result.value->get_memory_size()), values[0]);
  // Success needs 3 * 8 * 8 float32 values, that is 768 bytes, and a first value of 1 + 2 = 3.
  return result.value->get_memory_size() == 3 * 8 * 8 * 4 && values[0] == 3.0f ? 0 : 1;
}
