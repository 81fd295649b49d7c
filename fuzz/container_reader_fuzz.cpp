// The container reader on arbitrary bytes: it must never crash, hang or read
// outside the buffer, must leave a refused buffer untouched, and must never
// produce more bytes than it was given. The file-level readers (model files,
// payload files, saved tensors) get the same bytes as a file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "container_masking.h"
#include "logsink/logger.h"
#include "ai-schemas/model_metadata.pb.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::off);
  // Model descriptions are read with the key of this setting.
  if (setenv(kesto::ml_core::kMetadataKeyVariable, kesto::fuzz::kKey.c_str(), 1) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesto;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<char> bytes(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  if (mode & 2 && bytes.size() >= 16) {
    uint32_t seed;
    std::memcpy(&seed, bytes.data(), 4);
    const ml_core::MagicNumbers magic = ml_core::generate_magic_numbers(seed);
    std::memcpy(bytes.data(), magic.data(), 16);
  }
  if (mode & 1) fuzz::apply_masking(bytes, true);

  const std::vector<char> input = bytes;
  const bool ok = ml_core::deobfuscate_payload(bytes, fuzz::kKey);
  if (!ok && bytes != input) __builtin_trap();
  if (ok && bytes.size() > input.size()) __builtin_trap();

  // The same bytes as a file, through the file-level readers.
  static const int file = memfd_create("fuzz-container", 0);
  if (file < 0 || ftruncate(file, 0) != 0) __builtin_trap();
  if (!input.empty() && pwrite(file, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()))
    __builtin_trap();
  const std::string path = "/proc/self/fd/" + std::to_string(file);
  const auto read = ml_core::read_model_file(path, 16);
  if (!read || *read != input) __builtin_trap();
  const auto loaded = ml_core::load_file_from_path(path, true, fuzz::kKey);
  if (loaded && loaded->size() > input.size()) __builtin_trap();
  model_metadata::ExportedModel model;
  if (!ml_core::read_protobuf_file(input, model) && model.ByteSizeLong() != 0) __builtin_trap();
  try {
    ml_core::load_tensor_file(path, fuzz::kTensorHash);
  } catch (const std::exception&) {
    // Refused: the expected answer for nearly every input.
  }
  return 0;
}
