// The same arithmetic graph as example_host, evaluated through the worker:
// this host links libengine_slim only, and graph_worker (started from the
// folder that holds libengine_slim) does the work.
#include <cstdio>
#include <memory>
#include <vector>

#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "ipc/client/ipc_evaluator.h"
#include "ml_core/progress.h"
#include "models/kesto_world.h"

namespace {

// Called from the evaluator's own threads while the worker runs.
class PrintingProgress final : public kesto::ml_core::ProgressCallback {
 public:
  bool is_cancelled() override { return false; }
  void on_progress() override {
    // Before the worker has the graph it knows no count yet.
    if (total > 0) std::printf("  progress: %d of %d nodes\n", processed, total);
  }
};

}  // namespace

int main() {
  kesto::workload_management::KestoWorld world;  // the worker lives while a world does
  using namespace kesto::ml_core;
  try {
    // (ones + 2) * 3, a 1 x 1 x 2 x 2 float block.
    auto ones = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 1, 2, 2}, BCHW, CPU, FLOAT_32,
                                                     ARBITRARY_CHANNELS);
    auto times_three = std::make_shared<kesto::ops::MulOp>(std::make_shared<kesto::ops::AddOp>(ones, 2.0), 3.0);
    kesto::ipc::IpcEvaluator evaluator(times_three);
    auto numbers = evaluator.evaluateToRawMemory(std::make_shared<PrintingProgress>());
    std::printf("(ones + 2) * 3: status %d, %d node(s), values", numbers.status, times_three->get_n_nodes());
    if (numbers.status == 0) {
      const auto* values = static_cast<const float*>(numbers.value->get_data_ptr());
      for (int i = 0; i < 4; ++i) std::printf(" %g", values[i]);
      std::printf(", hash %s", numbers.value->get_hash().to_hex(8).c_str());
    }
    std::printf("\n");
    return numbers.status == 0 ? 0 : 1;
  } catch (const std::exception& failure) {
    std::printf("remote evaluation unavailable: %s\n", failure.what());
    return 1;
  }
}
