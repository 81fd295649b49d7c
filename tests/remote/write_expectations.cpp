// Evaluates the remote test graphs in process and writes each result into
// the folder given as the first argument, for the remote tests to compare.
#include <cstdio>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/jit/api/module.h>

#include "computation_graph/full/graph_evaluator.h"
#include "models/kesto_world.h"
#include "model_writer.h"
#include "remote_graphs.h"
#include "text/full/text_encoding.h"

// A wrong argument count exits with 2 and a failing graph with 1, so a caller can tell a usage
// error from a bad expectation.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // The world is created before any evaluator and lives until main returns.
  kesto::workload_management::KestoWorld world;
  for (const auto& graph : kesto::testing::remote_graphs()) {
    kesto::computation_graph::GraphEvaluator evaluator(graph.build());
    const auto result = evaluator.evaluateToRawMemory();
    // A non-zero status and an empty value both count as failure; nothing is written for that
    // graph, and no later graph is evaluated.
    if (result.status != 0 || !result.value) {
      std::fprintf(stderr, "graph %s failed in process\n", graph.name.c_str());
      return 1;
    }
    // Each result goes to <folder>/<graph name>.result.
    kesto::testing::write_stored_result(std::string(argv[1]) + "/" + graph.name + ".result", *result.value);
  }
#ifdef KESTO_REMOTE_INFERENCE
  const std::string folder = argv[1];
  // The model file is written before the inference graph is built from the same folder.
  kesto::test::write_bytes(folder + "/" + kesto::testing::kRemoteModelFile, kesto::test::demo_model_file());
  kesto::computation_graph::GraphEvaluator evaluator(kesto::testing::inference_graph(folder));
  const auto result = evaluator.evaluateToRawMemory();
  if (result.status != 0 || !result.value) {
    std::fprintf(stderr, "the inference graph failed in process\n");
    return 1;
  }
  kesto::testing::write_stored_result(folder + "/inference.result", *result.value);

  namespace test = kesto::test;
  // Converting to kLong is what makes data_ptr<int64_t> below valid for the encoded ids.
  const at::Tensor prompt = encode_text(kesto::testing::kRemoteTextPrompt, tokenizer::GEMMA).tensor.to(at::kLong);
  // The ids are copied out of the tensor into a plain vector for tokens_module.
  auto tokens = test::tokens_module(std::vector<int64_t>(prompt.data_ptr<int64_t>(),
                                                         prompt.data_ptr<int64_t>() + prompt.numel()));
  test::write_bytes(folder + "/" + kesto::testing::kRemoteTextModelFile,
                    test::model_file_embedded(test::text_output_model("text", tokenizer::GEMMA),
                                              test::module_bytes(tokens)));
  auto echo = test::identity_module();
  test::write_bytes(folder + "/" + kesto::testing::kRemoteEchoModelFile,
                    test::model_file_embedded(test::text_input_model("echo", tokenizer::GEMMA, basic_types::INT_32),
                                              test::module_bytes(echo)));
  kesto::computation_graph::GraphEvaluator text_evaluator(kesto::testing::text_graph(folder));
  const auto text = text_evaluator.evaluateToString();
  // Besides a zero status, the decoded text must contain the prompt itself.
  if (text.status != 0 || text.value.find(kesto::testing::kRemoteTextPrompt) == std::string::npos) {
    std::fprintf(stderr, "the text graph failed in process\n");
    return 1;
  }
  // The string is stored byte for byte, with no terminator.
  kesto::test::write_bytes(folder + "/text.txt", std::vector<char>(text.value.begin(), text.value.end()));
  kesto::computation_graph::GraphEvaluator ids_evaluator(kesto::testing::text_ids_graph(folder));
  const auto ids = ids_evaluator.evaluateToRawMemory();
  if (ids.status != 0 || !ids.value) {
    std::fprintf(stderr, "the text ids graph failed in process\n");
    return 1;
  }
  kesto::testing::write_stored_result(folder + "/text_ids.result", *ids.value);
#endif
  return 0;
}
