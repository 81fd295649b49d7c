// The inference node evaluated in process: model output through the
// evaluator, cached calls, hashes, construction checks and the wire form.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/jit/api/module.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/graph_serialization.h"
#include "computation_graph/nodes/inference_node.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/inference_ops.h"
#include "computation_graph/ops/value_ops.h"
#include "logsink/capture_sink.h"
#include "model_writer.h"
#include "models/full/libtorch_runner.h"
#include "models/full/model_server.h"
#include "models/model_files.h"
#include "models/kesto_world.h"
#include "text/full/text_encoding.h"

namespace {

using namespace kesto::ml_core;
using kesto::Logging::CaptureLog;
using kesto::computation_graph::GraphEvaluator;
using kesto::workload_management::get_model_server;
using kesto::workload_management::KestoWorld;
namespace ops = kesto::ops;
namespace test = kesto::test;
using Handle = std::shared_ptr<ops::BaseOp>;

InferenceArgsCollection cpu_args() {
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
  return args;
}

std::vector<char> scale_file(double factor, const std::string& name = "scale") {
  auto module = test::scale_module(factor);
  return test::model_file_embedded(test::image_model(name), test::module_bytes(module));
}

std::vector<char> two_output_file() {
  auto module = test::two_output_module();
  return test::model_file_embedded(test::image_model("two", 2), test::module_bytes(module));
}

Handle ones(int64_t h, int64_t w) {
  return std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 3, h, w}, BCHW, CPU, FLOAT_32, RGB);
}

std::shared_ptr<ops::InferenceOp> infer(const std::vector<char>& file, std::vector<Handle> inputs,
                                        InferenceArgsCollection args = cpu_args(), int index = 0,
                                        std::string folder = "") {
  return std::make_shared<ops::InferenceOp>(file, std::move(inputs), std::move(args), index, std::move(folder));
}

kesto::InferenceOp& node_of(const Handle& handle) { return dynamic_cast<kesto::InferenceOp&>(*handle->get_node()); }

std::vector<float> evaluate(const Handle& root) {
  GraphEvaluator evaluator(root);
  auto result = evaluator.evaluateToRawMemory(std::make_shared<EmptyCallback>());
  EXPECT_EQ(result.status, 0);
  if (result.status != 0) return {};
  const auto* data = static_cast<const float*>(result.value->get_data_ptr());
  return std::vector<float>(data, data + result.value->get_memory_size() / 4);
}

// The number of forward calls the loaded module of `file` has seen.
int64_t model_calls(const std::vector<char>& file, const std::string& folder = "") {
  model_metadata::ExportedModel description;
  EXPECT_TRUE(read_protobuf_file(file, description));
  auto model = get_model_server().get()->find_model(model_registry_key(description.name(), folder, model_digest(file)));
  if (!model || !model->get_runner()) return 0;
  auto runner = std::dynamic_pointer_cast<LibtorchModelRunner>(model->get_runner());
  if (!runner || !runner->get_module()) return 0;
  return runner->get_module()->attr("calls").toInt();
}

TEST(InferenceNode, EvaluatesTheModelAndServesRepeatsFromTheCache) {
  KestoWorld world;
  const auto file = scale_file(2.0);
  // Each element of the input is 1 + 1 = 2, so the scale-by-2 model should give 4 everywhere.
  auto input = std::make_shared<ops::AddOp>(ones(4, 6), 1.0);
  auto node = infer(file, {input});
  // The node takes its sizes and device from the model description at construction, before
  // anything is evaluated.
  EXPECT_EQ(node->get_sizes(), (std::vector<int64_t>{1, 3, 4, 6}));
  EXPECT_EQ(node->get_device(), CPU);
  EXPECT_EQ(node_of(node).model_ident.value, "scale");

  const auto first = evaluate(node);
  // 1 * 3 * 4 * 6 = 72 floats; the first is 2 * 2 = 4. The module's call counter confirms one
  // forward call.
  ASSERT_EQ(first.size(), 72u);
  EXPECT_FLOAT_EQ(first[0], 4.0f);
  EXPECT_EQ(model_calls(file), 1);

  // A new graph of the same call: cut off before its inputs run.
  auto again = infer(file, {std::make_shared<ops::AddOp>(ones(4, 6), 1.0)});
  // The capture starts here, so the cache message checked below can only come from evaluating
  // `again`.
  CaptureLog log;
  // Equal results while the call count stays at 1 show the second graph was answered from the
  // cache, not by the model.
  EXPECT_EQ(evaluate(again), first);
  EXPECT_EQ(model_calls(file), 1);
  EXPECT_TRUE(log.contains("put model cache result to eval with type " + KestoIValue(KestoTensor()).value_type_name()));
}

TEST(InferenceNode, OutputsOfOneCallAreSharedByItsNodes) {
  KestoWorld world;
  const auto file = two_output_file();
  auto input = ones(2, 2);
  auto doubled = infer(file, {input}, cpu_args(), 0);
  auto plus_one = infer(file, {input}, cpu_args(), 1);
  // The node hash covers the output index, but the call hash does not. Both nodes therefore ask
  // for one model call and share its outputs.
  EXPECT_NE(doubled->hash(), plus_one->hash());
  EXPECT_EQ(node_of(doubled).inference_input_hash(), node_of(plus_one).inference_input_hash());
  CaptureLog log;
  auto sum = std::make_shared<ops::AddOp>(doubled, plus_one);
  const auto values = evaluate(sum);
  // 1 * 3 * 2 * 2 = 12 values from adding the two outputs.
  ASSERT_EQ(values.size(), 12u);
  EXPECT_FLOAT_EQ(values[0], 4.0f);  // 1 * 2 + (1 + 1)
  // One forward call serves both outputs. The second node finds the first node's result under the
  // shared call hash.
  EXPECT_EQ(model_calls(file), 1);
  EXPECT_TRUE(log.contains("found entry in model server"));
}

TEST(InferenceNode, FilesWithOneNameGiveTheirOwnResults) {
  KestoWorld world;
  auto input = ones(2, 2);
  // Both files carry the model name "same" but hold different bytes. The digest of the bytes keeps
  // their calls and results apart.
  auto two = infer(scale_file(2.0, "same"), {input});
  auto five = infer(scale_file(5.0, "same"), {input});
  EXPECT_NE(node_of(two).inference_input_hash(), node_of(five).inference_input_hash());
  EXPECT_FLOAT_EQ(evaluate(two)[0], 2.0f);
  EXPECT_FLOAT_EQ(evaluate(five)[0], 5.0f);
}

TEST(InferenceNode, HashFollowsModelInputsAndSettings) {
  // No KestoWorld is created: hashing a node needs no model server.
  const auto file = scale_file(2.0);
  auto input = ones(2, 2);
  auto base = infer(file, {input});
  // A separately built but identical input graph must hash the same, so the cache can match
  // repeated graphs.
  auto same = infer(file, {ones(2, 2)});
  EXPECT_EQ(base->hash(), same->hash());
  EXPECT_EQ(node_of(base).inference_input_hash(), node_of(same).inference_input_hash());

  auto seeded = cpu_args();
  seeded.inference_args.seed = 3;
  auto autocast = cpu_args();
  autocast.inference_args.experimental_torchscript_autocast = 1;
  // For each variant, the two flags say whether the node hash and the call hash should differ from
  // `base`.
  struct Case {
    const char* what;
    Handle node;
    bool node_hash_differs;
    bool call_hash_differs;
  };
  const Case cases[] = {
      {"other model bytes", infer(scale_file(3.0), {input}), true, true},
      {"other input", infer(file, {ones(2, 4)}), true, true},
      {"other settings", infer(file, {input}, seeded), true, true},
      {"autocast only steers the run", infer(file, {input}, autocast), false, false},
      {"other payload folder", infer(file, {input}, cpu_args(), 0, "/models"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base->hash() != c.node->hash(), c.node_hash_differs) << c.what;
    EXPECT_EQ(node_of(base).inference_input_hash() != node_of(c.node).inference_input_hash(), c.call_hash_differs)
        << c.what;
  }
}

// Every case must throw while the node is being constructed, before any KestoWorld or evaluation
// exists.
TEST(InferenceNode, ConstructionChecks) {
  const auto file = scale_file(2.0);
  auto input = ones(2, 2);
  struct Case {
    const char* what;
    std::vector<char> bytes;
    InferenceArgsCollection args;
    int index;
    // `line` is text the log must contain; `cause` is the exact text of what().
    const char* line;
    // What the exception says: the cause, not "std::exception".
    std::string cause;
  };
  InferenceArgsCollection none;
  InferenceArgsCollection onnx;
  onnx.inference_args.backends = {basic_types::ONNX_CPU_FP32};
  const std::string past = "You are trying to access a model output at an index not defined.";
  std::vector<char> truncated = file;
  // Half of a valid file: it must be refused like bytes that never were a model.
  truncated.resize(truncated.size() / 2);
  const Case cases[] = {
      {"index past the outputs", file, cpu_args(), 1, past.c_str(), past},
      {"negative index", file, cpu_args(), -1, past.c_str(), past},
      {"no backend requested", file, none, 0, "no compatible backend is available",
       "no compatible backend is available: asked for [], model scale has [TORCHSCRIPT_CUDA_FP32, "
       "TORCHSCRIPT_MPS_FP32, TORCHSCRIPT_CPU_FP32]"},
      {"backend the model lacks", file, onnx, 0, "no compatible backend is available",
       "no compatible backend is available: asked for [ONNX_CPU_FP32], model scale has [TORCHSCRIPT_CUDA_FP32, "
       "TORCHSCRIPT_MPS_FP32, TORCHSCRIPT_CPU_FP32]"},
      {"not a model file", std::vector<char>(64, 'x'), cpu_args(), 0, "internal error: wrong model format",
       "wrong model format: the model bytes are no model description (they do not unscramble)"},
      {"no bytes", {}, cpu_args(), 0, "internal error: wrong model format",
       "wrong model format: the model bytes are empty"},
      {"truncated model file", truncated, cpu_args(), 0, "internal error: wrong model format",
       "wrong model format: the model bytes are no model description (they do not unscramble)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureLog log;
    try {
      // The returned node is discarded; only the exception from the constructor matters.
      infer(c.bytes, {input}, c.args, c.index);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.cause);
    }
    // Both the short log line and the full cause must be logged, so the log alone shows what went
    // wrong.
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains(c.cause));
  }
}

TEST(InferenceNode, WireFormRebuildsTheSameNode) {
  KestoWorld world;
  const auto file = scale_file(2.0);
  auto node = infer(file, {std::make_shared<ops::AddOp>(ones(2, 2), 1.0)});
  model_graph_nodes::InferenceOp message;
  // The node's parameters must parse as an InferenceOp message holding the model name and the
  // method "forward".
  ASSERT_TRUE(message.ParseFromString(node->get_node()->serialize_params()));
  EXPECT_EQ(message.model_ident(), "scale");
  EXPECT_EQ(message.method(), "forward");
  // Serializing and deserializing the whole graph, input included, must give a node with the same
  // hash and the same values.
  auto rebuilt = kesto::computation_graph::deserialize_graph(kesto::computation_graph::serialize_graph(*node));
  EXPECT_EQ(rebuilt->hash(), node->hash());
  EXPECT_EQ(evaluate(rebuilt), evaluate(node));
}

TEST(InferenceNode, TaggedNodesReportTheirCachedValueWhileTheWorldLives) {
  // The node is built and tagged before the world exists, so it outlives the world's cache.
  auto node = infer(scale_file(2.0), {ones(2, 2)});
  node->tag_for_caching(true);
  {
    KestoWorld world;
    EXPECT_FALSE(kesto::util::has_cached_value(node));
    evaluate(node);
    EXPECT_TRUE(kesto::util::has_cached_value(node));
  }
  // Once the world is gone its cache goes with it, and the tagged node no longer reports a value.
  EXPECT_FALSE(kesto::util::has_cached_value(node));
}

TEST(InferenceNode, TokenOutputEvaluatesToItsText) {
  KestoWorld world;
  const at::Tensor prompt = encode_text("Grüße aus Köln", tokenizer::GEMMA).tensor;
  const std::string expected = decode_tokens(prompt, tokenizer::GEMMA);
  // The decoded text is only required to contain the prompt, not to equal it.
  ASSERT_NE(expected.find("Grüße aus Köln"), std::string::npos) << expected;
  // The ids are widened to int64 so they can be copied into a plain vector to build the module
  // that returns them.
  const at::Tensor wide = prompt.to(at::kLong).contiguous();
  const std::vector<int64_t> ids(wide.data_ptr<int64_t>(), wide.data_ptr<int64_t>() + wide.numel());
  auto module = test::tokens_module(ids);
  const auto file = test::model_file_embedded(test::text_output_model("talk", tokenizer::GEMMA),
                                              test::module_bytes(module));
  auto talk = infer(file, {ones(2, 2)});
  {
    GraphEvaluator evaluator(talk);
    // The node's model is declared with text output, so evaluating to a string decodes its ids
    // with the GEMMA tokenizer.
    const auto text = evaluator.evaluateToString();
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.value, expected);
  }
  // The text goes on into a model that takes text: it arrives as the ids the
  // prompt tokenizer gives for it.
  auto echo_module = test::identity_module();
  const auto echo_file = test::model_file_embedded(
      test::text_input_model("echo", tokenizer::GEMMA, basic_types::INT_32), test::module_bytes(echo_module));
  // `talk` feeds the echo model, which declares text input of INT_32 tokens; the identity module
  // passes those tokens through.
  auto echo = infer(echo_file, {talk});
  GraphEvaluator evaluator(echo);
  const auto result = evaluator.evaluateToRawMemory(std::make_shared<EmptyCallback>());
  ASSERT_EQ(result.status, 0);
  const at::Tensor again = encode_text(expected, tokenizer::GEMMA).tensor;
  // int32 ids take 4 bytes each. The output must match, byte for byte, the tokens for `expected`
  // encoded again.
  ASSERT_EQ(result.value->get_memory_size(), again.numel() * 4);
  EXPECT_EQ(std::memcmp(result.value->get_data_ptr(), again.data_ptr(), again.numel() * 4), 0);

  // Tokens of a kind that has no decoding fail the run.
  auto clip_module = test::tokens_module(ids);
  // The same ids, declared as CLIP output, cannot be turned back into text.
  const auto clip_file = test::model_file_embedded(test::text_output_model("clip-talk", tokenizer::CLIP),
                                                   test::module_bytes(clip_module));
  CaptureLog log;
  GraphEvaluator clip(infer(clip_file, {ones(2, 2)}));
  EXPECT_ANY_THROW(clip.evaluateToString());
  EXPECT_TRUE(log.contains("cannot decode this string"));
}

TEST(InferenceNode, RunNeedsAWorld) {
  // With no KestoWorld, building the node works; only running it fails.
  auto node = infer(scale_file(2.0), {ones(2, 2)});
  GraphEvaluator evaluator(node);
  try {
    evaluator.evaluateToRawMemory(std::make_shared<EmptyCallback>());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Please add KestoWorld at the beginning of main function.");
  }
}

}  // namespace
