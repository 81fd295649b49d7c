// Writes seed inputs for fuzz_container_reader into the folder given:
// containers of filler bytes, a saved tensor and a model description, each
// as stored and as the harness's masking input (see container_masking.h).
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "container_masking.h"
#include "models/payload_scrambler.h"

namespace {

// Numbers the seed files across every call, so each form of each payload gets its own name
// (seed-0, seed-1, ...).
int count = 0;

// Masks the payload with the harness key and writes it twice: once as stored and once unmasked.
// Returns false, writing nothing, if masking refuses the payload.
bool write_both_forms(const std::string& folder, std::vector<char> payload) {
  if (!kesto::ml_core::obfuscate_payload(payload, kesto::fuzz::kKey)) return false;
  std::vector<char> plain = payload;
  // With false, the length field is unmasked before H is read from it, so plain ends up as the
  // layout the harness masks again under mode bit 1.
  kesto::fuzz::apply_masking(plain, false);
  // The harness reads the first byte as the mode. Bit 1 is clear in both, so the magic numbers
  // stay as written.
  for (auto [mode, bytes] : {std::pair<char, std::vector<char>>{0, payload}, {1, plain}}) {
    std::ofstream out(folder + "/seed-" + std::to_string(count++), std::ios::binary);
    out.put(mode);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return true;
}

std::vector<char> bytes_of(const google::protobuf::Message& message) {
  const std::string text = message.SerializeAsString();
  return std::vector<char>(text.begin(), text.end());
}

// A saved tensor that passes the reader's checks: a 1x3x2x2 float tensor
// whose archive is long enough for its elements.
basic_types::KestoTensor saved_tensor() {
  basic_types::KestoTensor tensor;
  // A 4-byte signature plus 60 zero bytes makes 64 bytes, more than the 1*3*2*2 = 12 floats (48
  // bytes) the sizes below ask for.
  std::string archive("PK\x03\x04", 4);
  archive.append(60, '\0');
  tensor.set_torch_tensor(archive);
  tensor.set_color_format(basic_types::RGB);
  tensor.set_order(basic_types::BCHW);
  tensor.set_data_type(basic_types::FLOAT_32);
  for (int size : {1, 3, 2, 2}) tensor.add_sizes(size);
  return tensor;
}

model_metadata::ExportedModel model_description() {
  model_metadata::ExportedModel model;
  model.set_format_version(1);
  model.set_name("seed-model");
  model.set_pretty_name("Seed model");
  model.add_backends(basic_types::TORCHSCRIPT_CPU_FP32);
  model.add_backends(basic_types::ONNX_CPU_FP32);
  auto* input = model.add_inputs();
  input->set_name("image");
  auto* meta = input->mutable_content()->mutable_meta_tensor();
  meta->set_order(basic_types::BCHW);
  meta->set_data_type(basic_types::FLOAT_32);
  auto* output = model.add_outputs();
  output->set_name("result");
  output->mutable_content()->mutable_meta_tensor()->set_order(basic_types::BCHW);
  model.mutable_torchscript_model()->set_id(std::string(32, 'k'));
  model.mutable_torchscript_model()->mutable_payload()->set_filename("payload");
  model.mutable_onnx_payload()->set_id(std::string(32, 'o'));
  model.mutable_onnx_payload()->mutable_payload()->set_raw_bytes(std::string(24, 'x'));
  model.set_has_onnx(true);
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_container_seeds <folder>\n";
    return 2;
  }
  const std::string folder = argv[1];
  // Five filler payloads, two files each, make seeds 0 to 9. The tensor and the model description
  // below add four more. A refusal ends the run with status 1 and keeps the files already written.
  for (std::size_t length : {0, 1, 9, 40, 300}) {
    if (!write_both_forms(folder, std::vector<char>(length, 'p'))) return 1;
  }
  if (!write_both_forms(folder, bytes_of(saved_tensor()))) return 1;
  if (!write_both_forms(folder, bytes_of(model_description()))) return 1;
  return 0;
}
