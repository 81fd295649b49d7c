// Test fixtures in the engine's own file formats, written as the model-file
// tool writes them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"

namespace kesto::test {

inline std::vector<char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

inline void write_file(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A model description as it lies in a model file: serialised and scrambled
// with the metadata key.
inline std::vector<char> model_description_bytes(const model_metadata::ExportedModel& model) {
  std::vector<char> bytes = bytes_of(model.SerializeAsString());
  if (!ml_core::obfuscate_model_description(bytes)) throw std::runtime_error("cannot scramble description");
  return bytes;
}

// A payload scrambled with its 32-byte id, as embedded in a description or
// stored beside it.
inline std::vector<char> scrambled_payload(std::vector<char> payload, const std::string& id) {
  if (!ml_core::obfuscate_payload(payload, id)) throw std::runtime_error("cannot scramble payload");
  return payload;
}

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kesto::test
