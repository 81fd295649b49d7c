// Evaluates the remote test graphs in process and writes each result into
// the folder given as the first argument, for the remote tests to compare.
#include <cstdio>
#include <string>

#include "computation_graph/full/graph_evaluator.h"
#include "models/kesto_world.h"
#include "model_writer.h"
#include "remote_graphs.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kesto::workload_management::KestoWorld world;
  for (const auto& graph : kesto::testing::remote_graphs()) {
    kesto::computation_graph::GraphEvaluator evaluator(graph.build());
    const auto result = evaluator.evaluateToRawMemory();
    if (result.status != 0 || !result.value) {
      std::fprintf(stderr, "graph %s failed in process\n", graph.name.c_str());
      return 1;
    }
    kesto::testing::write_stored_result(std::string(argv[1]) + "/" + graph.name + ".result", *result.value);
  }
#ifdef KESTO_REMOTE_INFERENCE
  const std::string folder = argv[1];
  kesto::test::write_bytes(folder + "/" + kesto::testing::kRemoteModelFile, kesto::test::demo_model_file());
  kesto::computation_graph::GraphEvaluator evaluator(kesto::testing::inference_graph(folder));
  const auto result = evaluator.evaluateToRawMemory();
  if (result.status != 0 || !result.value) {
    std::fprintf(stderr, "the inference graph failed in process\n");
    return 1;
  }
  kesto::testing::write_stored_result(folder + "/inference.result", *result.value);
#endif
  return 0;
}
