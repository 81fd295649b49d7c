// Saved tensor files: one KestoTensor message (the tensor library's archive of
// the tensor, its tags, element type and sizes), scrambled under the key of a
// content hash.
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <torch/serialize/input-archive.h>
#include <torch/serialize/output-archive.h>

#include "ai-schemas/basic_types.pb.h"
#include "logsink/logger.h"
#include "ml_core/binary_file.h"
#include "ml_core/full/kesto_tensor.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"

namespace kesto::ml_core {

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& path) {
  Logging::logger.log(Logging::err, "{} {}", what, path);
  throw std::runtime_error(what + " " + path);
}

}  // namespace

void KestoTensor::save(const KestoTensor& tensor, std::string path, KestoHash hash) {
  basic_types::KestoTensor message;
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  torch::serialize::OutputArchive archive;
  archive.write("0", tensor.tensor.clone());
  archive.save_to(stream);
  message.set_torch_tensor(stream.str());
  message.set_color_format(static_cast<basic_types::ColorFormatMessage>(tensor.color_format));
  message.set_value_range(static_cast<basic_types::NormalizationEnumMessage>(tensor.value_range));
  message.set_order(static_cast<basic_types::OrderMessage>(tensor.order));
  message.set_data_type(static_cast<basic_types::DataTypeMessage>(scalarTypeToDataType(tensor.tensor.scalar_type())));
  for (const int64_t size : tensor.tensor.sizes()) {
    // The message holds 32-bit sizes; a larger one would not read back.
    if (size > std::numeric_limits<int32_t>::max()) refuse("tensor too large to save to", path);
    message.add_sizes(static_cast<int32_t>(size));
  }
  std::string serialized;
  if (!message.SerializeToString(&serialized)) refuse("tensor could not be serialised for", path);
  std::vector<char> bytes(serialized.begin(), serialized.end());
  if (!obfuscate_payload(bytes, hash.to_hex(32))) {
    Logging::logger.log(4, "{}", "tensor saving failed");
    throw std::runtime_error("tensor saving failed: " + path);
  }
  if (writeBinaryFile(path, bytes.data(), bytes.size())) refuse("tensor could not be saved to", path);
}

KestoTensor::KestoTensor(std::string path, KestoHash hash) {
  const basic_types::KestoTensor message = load_tensor_file(path, hash);
  std::stringstream stream(message.torch_tensor(), std::ios::in | std::ios::out | std::ios::binary);
  torch::serialize::InputArchive archive;
  archive.load_from(stream, at::Device(at::kCPU));
  at::Tensor loaded;
  archive.read("0", loaded);
  // The message's element type and sizes describe the node before the
  // archive is read; they must be the archive's.
  const std::vector<int64_t> stated(message.sizes().begin(), message.sizes().end());
  if (!loaded.defined() || loaded.sizes().vec() != stated ||
      static_cast<int>(scalarTypeToDataType(loaded.scalar_type())) != static_cast<int>(message.data_type())) {
    Logging::logger.log(4, "{}", "tensor loading failed");
    throw std::runtime_error("tensor loading failed: " + path + " (archive disagrees with its description)");
  }
  *this = toDevice(KestoTensor(loaded, UNKNOWN_ORDER, static_cast<ColorFormatEnum>(message.color_format()),
                               static_cast<ValueRangeEnum>(message.value_range())),
                   CPU);
  // The rank is not held against the order: the file states both.
  order = static_cast<OrderEnum>(message.order());
}

}  // namespace kesto::ml_core
