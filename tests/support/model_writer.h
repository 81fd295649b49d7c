// Model files for tests, benchmarks and the example host, written as the
// model-file tool writes them: a scrambled description with the TorchScript
// payload embedded, or stored beside it as <name>.bin. The payloads are made
// in C++ (torch::jit::Module::define and save).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "tokenizer/available_tokenizer.h"

namespace torch::jit {
struct Module;
}

namespace kesto::test {

// A payload id of the required 32 characters.
extern const char* const kPayloadId;

// TorchScript modules. Each counts its forward calls in the int attribute
// "calls".
// forward(x) = x * factor
torch::jit::Module scale_module(double factor);
// forward(x) = (x * 2, x + 1)
torch::jit::Module two_output_module();
// forward(x) = 1 - x: the demo model of the example host.
torch::jit::Module invert_module();
// Three 3x3 convolutions (3 -> channels -> channels -> 3) with ReLUs between,
// weights drawn with `seed`.
torch::jit::Module conv_module(int channels, int seed);
// forward(x) = the token ids `ids` as a 1 x n int64 tensor, whatever x is.
torch::jit::Module tokens_module(const std::vector<int64_t>& ids);
// forward(x) = x.
torch::jit::Module identity_module();
// The module's archive bytes.
std::vector<char> module_bytes(torch::jit::Module& module);

// Description pieces.
model_metadata::ElementOptionsMessage tensor_content(basic_types::DataTypeMessage type, basic_types::OrderMessage order,
                                                     basic_types::ColorFormatMessage color,
                                                     basic_types::NormalizationEnumMessage norm);
// A dimension rule without bounds.
basic_types::ModelInputDimensionDescriptorMessage any_size();
basic_types::ModelInputDimensionDescriptorMessage bounded_size(int modulo_by, int min, int max);
basic_types::ModelOutputDimensionDescriptorMessage fixed_size(int size);
basic_types::ModelOutputDimensionDescriptorMessage size_of_input(int input, int index);

// A model of one BCHW float RGB input in [0, 1] with four unbounded
// dimensions and `outputs` outputs of the same kind, each as large as the
// input. No backends declared, so it runs on TorchScript.
model_metadata::ExportedModel image_model(const std::string& name, int outputs = 1);

// A model of one input like image_model's whose one output is declared as
// token ids of `kind` to turn into text.
model_metadata::ExportedModel text_output_model(const std::string& name, tokenizer::AVAILABLE_TOKENIZER kind);
// A model whose one input is declared as text to tokenize with `kind` and
// whose one output is a 1 x n BC tensor of `type` (the ids it is given).
model_metadata::ExportedModel text_input_model(const std::string& name, tokenizer::AVAILABLE_TOKENIZER kind,
                                               basic_types::DataTypeMessage type);

// The description with the payload embedded (scrambled with kPayloadId),
// scrambled as a model file.
std::vector<char> model_file_embedded(model_metadata::ExportedModel model, std::vector<char> payload);
// The description naming `payload_name`, scrambled; the payload is written
// scrambled to folder/<payload_name>.bin.
std::vector<char> model_file_beside(model_metadata::ExportedModel model, std::vector<char> payload,
                                    const std::filesystem::path& folder, const std::string& payload_name);

// The example host's model: image_model("demo-invert") around invert_module,
// taking any three channels.
std::vector<char> demo_model_file();

void write_bytes(const std::filesystem::path& path, const std::vector<char>& bytes);
std::vector<char> read_bytes(const std::filesystem::path& path);

}  // namespace kesto::test
