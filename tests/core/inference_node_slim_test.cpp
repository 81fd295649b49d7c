// The slim build builds, describes, hashes and serialises an inference node
// without running it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "computation_graph/graph_serialization.h"
#include "computation_graph/nodes/inference_node.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/inference_ops.h"
#include "computation_graph/ops/value_ops.h"
#include "logsink/capture_sink.h"
#include "model_file_writer.h"

namespace {

using namespace kesto::ml_core;
using kesto::Logging::CaptureLog;
namespace ops = kesto::ops;
using Handle = std::shared_ptr<ops::BaseOp>;

// Builds inference nodes from serialised model descriptions and checks what the nodes report
// without running a model. Output sizes follow each output's per-dimension rules, each either a
// fixed size or a dimension read from one of the inputs. Each `InferenceOp` takes the model bytes,
// the input handles, backend arguments and the output index it returns. The checks cover the
// description, construction refusals together with their log lines, hash sensitivity to payload
// and output index, and a serialise-then-rebuild round trip.
InferenceArgsCollection cpu_args() {
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
  return args;
}

// A fixed size of -1 marks the dimension as read from dimension `index` of input `input`.
basic_types::ModelOutputDimensionDescriptorMessage from_input(int input, int index) {
  basic_types::ModelOutputDimensionDescriptorMessage rule;
  rule.set_output_fixed_size(-1);
  rule.set_output_which_input(input);
  rule.set_output_which_index(index);
  return rule;
}

// A fixed output dimension; no input is consulted.
basic_types::ModelOutputDimensionDescriptorMessage fixed(int size) {
  basic_types::ModelOutputDimensionDescriptorMessage rule;
  rule.set_output_fixed_size(size);
  return rule;
}

// Output 0: BCHW {fixed 1, fixed 3, input 0 dim 2, input 0 dim 3}; output 1
// an integer list. Input 0 declared BCHW, input 1 an integer.
std::vector<char> model_file(const std::string& name = "segmenter", std::vector<char> payload = {'p'}) {
  model_metadata::ExportedModel model;
  model.set_name(name);
  // Input 0 is declared BCHW, so a BHWC image fed there is read in BCHW positions.
  auto* image = model.add_inputs()->mutable_content()->mutable_meta_tensor();
  image->set_order(basic_types::BCHW);
  model.add_inputs()->mutable_content()->set_integer_entry(0);
  auto* out = model.add_outputs();
  auto* meta = out->mutable_content()->mutable_meta_tensor();
  meta->set_order(basic_types::BCHW);
  meta->set_data_type(basic_types::FLOAT_32);
  *out->add_output_sizes() = fixed(1);
  *out->add_output_sizes() = fixed(3);
  *out->add_output_sizes() = from_input(0, 2);
  *out->add_output_sizes() = from_input(0, 3);
  // Output 1 is an integer list with no size rules.
  model.add_outputs()->mutable_content()->mutable_int_list_entry();
  // The payload is part of the model bytes, so a different payload gives a different hash.
  model.mutable_torchscript_model()->mutable_payload()->set_raw_bytes(std::string(payload.begin(), payload.end()));
  return kesto::test::model_description_bytes(model);
}

// A BHWC image of ones with height 480, width 640 and 3 channels.
Handle bhwc_image() {
  return std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 480, 640, 3}, BHWC, CPU, FLOAT_32, RGB);
}

TEST(InferenceNodeSlim, DescriptionFromTheModelsOutputRules) {
  auto node = std::make_shared<ops::InferenceOp>(model_file(), std::vector<Handle>{bhwc_image(), std::make_shared<ops::FromIntOp>(77)},
                                                 cpu_args(), 0, "");
  // Fixed 1 and 3, then dimensions 2 and 3 of the image read as BCHW {1,3,480,640}: 480 and 640.
  EXPECT_EQ(node->get_sizes(), (std::vector<int64_t>{1, 3, 480, 640}));
  EXPECT_EQ(node->get_order(), BCHW);
  EXPECT_EQ(node->get_device(), CPU);
  // The capture is opened before the second node is built, so it holds that node's log lines.
  CaptureLog log;
  // Output index 1 picks the integer list, which is announced in the log.
  auto list = std::make_shared<ops::InferenceOp>(model_file(), std::vector<Handle>{bhwc_image()}, cpu_args(), 1, "");
  EXPECT_TRUE(log.contains("will return a integer list"));
}

TEST(InferenceNodeSlim, SizesTakenFromAnIntegerInput) {
  struct Case {
    const char* what;
    Handle second;
    int index;
    std::optional<int64_t> size;
    const char* line;
  };
  const Case cases[] = {
      {"integer node", std::make_shared<ops::FromIntOp>(77), 0, 77, ""},
      {"tensor input", bhwc_image(), 2, 640, ""},
      {"text input", std::make_shared<ops::FromTextOp>("x"), 0, std::nullopt, "cannot fetch input size"},
  };
  for (const auto& c : cases) {
    model_metadata::ExportedModel model;
    model.set_name("m");
    // Input 0 is left without content; only input 1 feeds the size rule.
    model.add_inputs();
    auto* second = model.add_inputs()->mutable_content()->mutable_meta_tensor();
    second->set_order(basic_types::BHWC);
    auto* out = model.add_outputs();
    out->mutable_content()->mutable_meta_tensor();
    *out->add_output_sizes() = from_input(1, c.index);
    CaptureLog log;
    const auto bytes = kesto::test::model_description_bytes(model);
    // Rows with an expected size must build; the others must throw and log their reason.
    if (c.size) {
      auto node = std::make_shared<ops::InferenceOp>(bytes, std::vector<Handle>{bhwc_image(), c.second}, cpu_args(), 0, "");
      // An integer node yields its value, 77. The BHWC image read as BHWC gives dimension 2, 640.
      EXPECT_EQ(node->get_sizes(), (std::vector<int64_t>{*c.size})) << c.what;
    } else {
      EXPECT_ANY_THROW(
          std::make_shared<ops::InferenceOp>(bytes, std::vector<Handle>{bhwc_image(), c.second}, cpu_args(), 0, ""));
      EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
  }
}

TEST(InferenceNodeSlim, RefusedConstructions) {
  const auto file = model_file();
  struct Case {
    const char* what;
    std::vector<Handle> inputs;
    int index;
    const char* line;
  };
  const Case cases[] = {
      {"index equal to the output count", {bhwc_image()}, 2, "You are trying to access a model output at an index not defined."},
      {"missing input for a size", {}, 0, "not enough inputs"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    EXPECT_ANY_THROW(std::make_shared<ops::InferenceOp>(file, c.inputs, cpu_args(), c.index, "")) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what;
  }
  // A dimension index past the input's dimensions.
  model_metadata::ExportedModel model;
  model.set_name("m");
  model.add_inputs();
  auto* out = model.add_outputs();
  out->mutable_content()->mutable_meta_tensor();
  *out->add_output_sizes() = from_input(0, 9);
  EXPECT_ANY_THROW(std::make_shared<ops::InferenceOp>(kesto::test::model_description_bytes(model),
                                                     std::vector<Handle>{bhwc_image()}, cpu_args(), 0, ""));
}

TEST(InferenceNodeSlim, HashAndWireForm) {
  auto node = std::make_shared<ops::InferenceOp>(model_file(), std::vector<Handle>{bhwc_image()}, cpu_args(), 0, "");
  auto other_bytes =
      std::make_shared<ops::InferenceOp>(model_file("segmenter", {'q'}), std::vector<Handle>{bhwc_image()}, cpu_args(), 0, "");
  auto other_index = std::make_shared<ops::InferenceOp>(model_file(), std::vector<Handle>{bhwc_image()}, cpu_args(), 1, "");
  // Changing only the payload byte or only the output index changes the hash.
  EXPECT_NE(node->hash(), other_bytes->hash());
  EXPECT_NE(node->hash(), other_index->hash());
  const std::string wire = kesto::computation_graph::serialize_graph(*node);
  // The rebuilt graph must keep both the hash and the described sizes.
  auto rebuilt = kesto::computation_graph::deserialize_graph(wire);
  EXPECT_EQ(rebuilt->hash(), node->hash());
  EXPECT_EQ(rebuilt->get_sizes(), node->get_sizes());
  model_graph_nodes::InferenceOp message;
  // The node's parameters parse as an `InferenceOp` message naming the model, method and output
  // index.
  ASSERT_TRUE(message.ParseFromString(node->get_node()->serialize_params()));
  EXPECT_EQ(message.model_ident(), "segmenter");
  EXPECT_EQ(message.method(), "forward");
  EXPECT_EQ(message.return_index(), 0);
}

}  // namespace
