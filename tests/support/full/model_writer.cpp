/*
 * Builds small TorchScript modules for tests and packs them, with protobuf model descriptions,
 * into scrambled model files. Every module gets an int attribute `calls` that its `forward` raises
 * by one, so a test can read how often a module ran. `module_bytes` turns a module into the
 * payload bytes. The `*_model` helpers build `ExportedModel` descriptions for image, text-output
 * and text-input models. `model_file_embedded` and `model_file_beside` then scramble the payload
 * with `kPayloadId` and return the serialised, scrambled description; the second writes the
 * payload to its own file.
 */
#include "model_writer.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <torch/csrc/jit/api/module.h>
#include <ATen/ATen.h>

#include "models/model_files.h"
#include "models/payload_scrambler.h"

namespace kesto::test {

// Written as the torchscript id of every model file built here, and passed as the key when the
// payload is scrambled; the ONNX writer uses the same constant.
const char* const kPayloadId = "kesto-test-payload-id-0123456789";

namespace {
// Every module below starts from this: an int attribute `calls` set to 0, which each `forward`
// increments before computing its result.
torch::jit::Module counting_module(const std::string& name) {
  torch::jit::Module module(name);
  module.register_attribute("calls", c10::IntType::get(), int64_t{0});
  return module;
}
}  // namespace

torch::jit::Module scale_module(double factor) {
  torch::jit::Module module = counting_module("Scale");
  // `std::to_string` prints a double with six decimals, so a factor of 2.5 appears in the
  // TorchScript source as `x * 2.500000`.
  module.define("def forward(self, x):\n  self.calls = self.calls + 1\n  return x * " + std::to_string(factor) +
                "\n");
  return module;
}

torch::jit::Module two_output_module() {
  torch::jit::Module module = counting_module("TwoOutputs");
  // Returns a tuple of two tensors, x * 2 and x + 1, for tests of models with more than one
  // output.
  module.define(
      "def forward(self, x):\n  self.calls = self.calls + 1\n  return x * 2.0, x + 1.0\n");
  return module;
}

torch::jit::Module invert_module() {
  torch::jit::Module module = counting_module("Invert");
  // Maps each value v to 1 - v, so 0.25 becomes 0.75.
  module.define("def forward(self, x):\n  self.calls = self.calls + 1\n  return 1.0 - x\n");
  return module;
}

torch::jit::Module conv_module(int channels, int seed) {
  // Seeds the global ATen generator before drawing the weights, so the same seed gives the same
  // weights on each call.
  at::manual_seed(static_cast<uint64_t>(seed));
  torch::jit::Module module = counting_module("ThreeConv");
  // Channel widths between layers: 3 in, `channels`, `channels`, 3 out. Layer k's weight has shape
  // {widths[k+1], widths[k], 3, 3}, so channels = 8 gives w1 {8,3,3,3}, w2 {8,8,3,3} and w3
  // {3,8,3,3}.
  const int widths[4] = {3, channels, channels, 3};
  for (int layer = 0; layer < 3; ++layer) {
    const auto n = std::to_string(layer + 1);
    // Weights are normal draws scaled by 0.1 and biases are zeros; the false argument registers
    // them as parameters rather than buffers.
    module.register_parameter("w" + n, at::randn({widths[layer + 1], widths[layer], 3, 3}) * 0.1, false);
    module.register_parameter("b" + n, at::zeros({widths[layer + 1]}), false);
  }
  // Each conv2d uses stride 1, padding 1, dilation 1 and groups 1, so a 3x3 kernel keeps height
  // and width unchanged; ReLU follows the first two layers only.
  module.define(R"(
def forward(self, x):
  self.calls = self.calls + 1
  x = torch.relu(torch.conv2d(x, self.w1, self.b1, [1, 1], [1, 1], [1, 1], 1))
  x = torch.relu(torch.conv2d(x, self.w2, self.b2, [1, 1], [1, 1], [1, 1], 1))
  return torch.conv2d(x, self.w3, self.b3, [1, 1], [1, 1], [1, 1], 1)
)");
  return module;
}

torch::jit::Module tokens_module(const std::vector<int64_t>& ids) {
  torch::jit::Module module = counting_module("Tokens");
  std::vector<int64_t> copy = ids;
  // The ids are stored as a long tensor of shape {1, n}, so {5, 7, 9} becomes a 1x3 tensor that
  // `forward` returns whatever `x` is.
  module.register_attribute("ids", c10::TensorType::get(),
                            at::tensor(copy, at::kLong).view({1, static_cast<int64_t>(copy.size())}));
  module.define("def forward(self, x):\n  self.calls = self.calls + 1\n  return self.ids\n");
  return module;
}

torch::jit::Module identity_module() {
  torch::jit::Module module = counting_module("Identity");
  module.define("def forward(self, x):\n  self.calls = self.calls + 1\n  return x\n");
  return module;
}

// Saves the module into an in-memory stream and copies the bytes out; these are the payloads
// passed to the model file writers.
std::vector<char> module_bytes(torch::jit::Module& module) {
  std::ostringstream out;
  module.save(out);
  const std::string bytes = out.str();
  return {bytes.begin(), bytes.end()};
}

// Fills the `meta_tensor` variant of an element's content with data type, dimension order, color
// format and normalization.
model_metadata::ElementOptionsMessage tensor_content(basic_types::DataTypeMessage type, basic_types::OrderMessage order,
                                                     basic_types::ColorFormatMessage color,
                                                     basic_types::NormalizationEnumMessage norm) {
  model_metadata::ElementOptionsMessage content;
  auto* meta = content.mutable_meta_tensor();
  meta->set_data_type(type);
  meta->set_order(order);
  meta->set_color_format(color);
  meta->mutable_normalization()->set_norm(norm);
  return content;
}

// Delegates to `bounded_size` with modulo_by 0 and min and max both -1.
basic_types::ModelInputDimensionDescriptorMessage any_size() { return bounded_size(0, -1, -1); }

basic_types::ModelInputDimensionDescriptorMessage bounded_size(int modulo_by, int min, int max) {
  basic_types::ModelInputDimensionDescriptorMessage rule;
  rule.set_modulo_by(modulo_by);
  rule.set_min(min);
  rule.set_max(max);
  return rule;
}

basic_types::ModelOutputDimensionDescriptorMessage fixed_size(int size) {
  basic_types::ModelOutputDimensionDescriptorMessage rule;
  rule.set_output_fixed_size(size);
  return rule;
}

// Marks the output size as not fixed (-1) and points it at dimension `index` of input number
// `input`.
basic_types::ModelOutputDimensionDescriptorMessage size_of_input(int input, int index) {
  basic_types::ModelOutputDimensionDescriptorMessage rule;
  rule.set_output_fixed_size(-1);
  rule.set_output_which_input(input);
  rule.set_output_which_index(index);
  return rule;
}

// One float32 BCHW RGB input named "image" with values in 0..1 and four `any_size` dimensions.
// `outputs` outputs follow, named output0, output1, ..., and none if `outputs` is 0 or less.
model_metadata::ExportedModel image_model(const std::string& name, int outputs) {
  model_metadata::ExportedModel model;
  model.set_format_version(1);
  model.set_name(name);
  model.set_pretty_name(name);
  auto* input = model.add_inputs();
  input->set_name("image");
  *input->mutable_content() = tensor_content(basic_types::FLOAT_32, basic_types::BCHW, basic_types::RGB,
                                             basic_types::ZERO_TO_ONE);
  for (int d = 0; d < 4; ++d) *input->add_input_sizes() = any_size();
  for (int k = 0; k < outputs; ++k) {
    auto* output = model.add_outputs();
    output->set_name("output" + std::to_string(k));
    *output->mutable_content() = input->content();
    // Ties output dimension d to input 0's dimension d, so each output has the input's shape.
    for (int d = 0; d < 4; ++d) *output->add_output_sizes() = size_of_input(0, d);
  }
  return model;
}

model_metadata::ExportedModel text_output_model(const std::string& name, tokenizer::AVAILABLE_TOKENIZER kind) {
  // Starts from a one-output image model, then drops that output's four size rules and marks its
  // content as tokenized to a string with `kind`.
  model_metadata::ExportedModel model = image_model(name, 1);
  auto* output = model.mutable_outputs(0);
  output->clear_output_sizes();
  output->mutable_content()->mutable_tokenize_to_string_message()->set_tokenizer(kind);
  return model;
}

model_metadata::ExportedModel text_input_model(const std::string& name, tokenizer::AVAILABLE_TOKENIZER kind,
                                               basic_types::DataTypeMessage type) {
  model_metadata::ExportedModel model;
  model.set_format_version(1);
  model.set_name(name);
  model.set_pretty_name(name);
  auto* input = model.add_inputs();
  input->set_name("text");
  // The input carries a string to be tokenized with `kind` instead of a tensor description.
  input->mutable_content()->mutable_string_to_tokenize_message()->set_tokenizer(kind);
  auto* output = model.add_outputs();
  output->set_name("ids");
  *output->mutable_content() =
      tensor_content(type, basic_types::BC, basic_types::ARBITRARY_CHANNELS, basic_types::UNKNOWN_VALUE_RANGE);
  *output->add_output_sizes() = fixed_size(1);
  // The second dimension has no fixed size (-1) and is flagged to be ignored.
  basic_types::ModelOutputDimensionDescriptorMessage any;
  any.set_output_fixed_size(-1);
  any.set_output_ignore(true);
  *output->add_output_sizes() = any;
  return model;
}

namespace {
// Takes the payload by value, scrambles it in place with `kPayloadId`, and throws
// `std::runtime_error` if the scrambler reports failure.
std::vector<char> scrambled(std::vector<char> payload) {
  if (!ml_core::obfuscate_payload(payload, kPayloadId)) throw std::runtime_error("cannot scramble payload");
  return payload;
}

// Serialises the whole description, including any embedded payload, then scrambles those bytes;
// unlike the payload this takes no id. Throws on failure.
std::vector<char> description_file(const model_metadata::ExportedModel& model) {
  const std::string text = model.SerializeAsString();
  std::vector<char> bytes(text.begin(), text.end());
  if (!ml_core::obfuscate_model_description(bytes)) throw std::runtime_error("cannot scramble description");
  return bytes;
}
}  // namespace

// The model is taken by value, so the caller's message is not changed. The scrambled payload goes
// into the description as raw bytes, and the returned bytes are the single model file.
std::vector<char> model_file_embedded(model_metadata::ExportedModel model, std::vector<char> payload) {
  auto* torchscript = model.mutable_torchscript_model();
  torchscript->set_id(kPayloadId);
  const std::vector<char> bytes = scrambled(std::move(payload));
  torchscript->mutable_payload()->set_raw_bytes(std::string(bytes.begin(), bytes.end()));
  return description_file(model);
}

// The description records `payload_name` as given, while the scrambled payload is written to
// `folder`/`payload_name`.bin. For example, "net" is recorded as "net" and written to
// folder/net.bin. Only the description bytes are returned; writing them is left to the caller.
std::vector<char> model_file_beside(model_metadata::ExportedModel model, std::vector<char> payload,
                                    const std::filesystem::path& folder, const std::string& payload_name) {
  auto* torchscript = model.mutable_torchscript_model();
  torchscript->set_id(kPayloadId);
  torchscript->mutable_payload()->set_filename(payload_name);
  write_bytes(folder / (payload_name + ".bin"), scrambled(std::move(payload)));
  return description_file(model);
}

std::vector<char> demo_model_file() {
  torch::jit::Module module = invert_module();
  // Takes any three channels, so an image matrix goes in as it is.
  model_metadata::ExportedModel model = image_model("demo-invert");
  // Starts from a one-output image model and overrides its name and both color formats.
  model.set_pretty_name("Demo: invert");
  model.mutable_inputs(0)->mutable_content()->mutable_meta_tensor()->set_color_format(basic_types::ARBITRARY_CHANNELS);
  model.mutable_outputs(0)->mutable_content()->mutable_meta_tensor()->set_color_format(basic_types::ARBITRARY_CHANNELS);
  return model_file_embedded(model, module_bytes(module));
}

// Creates missing parent folders first, then checks the stream once after writing, so a failure to
// open or to write raises `std::runtime_error` naming the path.
void write_bytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Reads the whole file in binary mode; only a failure to open throws.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kesto::test
