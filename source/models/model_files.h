// Reading the engine's own files: model descriptions, model payload files
// and saved tensors, all of them scrambled buffers (payload_scrambler.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "ai-schemas/basic_types.pb.h"
#include "ml_core/kesto_hash.h"

namespace kesto::ml_core {

// The environment variable that replaces the built-in key of model
// description files. The key is never logged.
constexpr const char* kMetadataKeyVariable = "KESTO_METADATA_KEY";

// The whole file, or nothing after "{} does not exist", "{} could not be
// opened" or "{} could not be read" (level 4); a file that yields fewer bytes
// than its size is not read. `block` (16 for model files, 1 for saved
// tensors) sizes the scratch buffer the log line reports. `problem`, when
// given, receives why nothing was read.
std::optional<std::vector<char>> read_model_file(const std::string& path, int block, std::string* problem = nullptr);

// A file that could not be read, as load_tensor_file reports it: what()
// names the path and the reason.
class UnreadableFileError : public std::bad_optional_access {
 public:
  explicit UnreadableFileError(const std::string& text) : text(std::make_shared<const std::string>(text)) {}
  const char* what() const noexcept override { return text->c_str(); }

 private:
  std::shared_ptr<const std::string> text;
};

// Unscrambles a model description with the metadata key and parses it into
// `message`. False (message cleared, "could not read protobuf file") when the
// bytes do not unscramble or do not parse; `problem`, when given, then says
// which.
bool read_protobuf_file(std::vector<char> bytes, google::protobuf::Message& message, std::string* problem = nullptr);

// The file at `path`, unscrambled with `key` (cut to or filled with zero
// bytes up to 32) when `unscramble` is set; a file that is not a scrambled
// buffer comes back as read. Nothing when the file cannot be read.
std::optional<std::vector<char>> load_file_from_path(const std::string& path, bool unscramble,
                                                     const std::string& key);

// A saved tensor file, keyed by hash.to_hex(32). Throws
// UnreadableFileError (a std::bad_optional_access naming the path and the
// reason) when the file cannot be read, std::runtime_error naming the path
// after "tensor reading failed" or "tensor loading failed".
// The message is checked before it is trusted: valid tags and element type,
// a tensor archive, no negative size, and no more elements than the archive
// has bytes for ("tensor loading failed" otherwise).
basic_types::KestoTensor load_tensor_file(const std::string& path, KestoHash hash);

// Why a decoded saved-tensor message cannot be trusted; empty when it can.
std::string saved_tensor_problem(const basic_types::KestoTensor& tensor);

// Scrambles a serialised model description with the metadata key, as the
// tool that writes model files must.
bool obfuscate_model_description(std::vector<char>& bytes);

// `directory` joined with `file_name` + ".bin": where a payload stored beside
// its description lies. The name comes from the model file, so only a plain
// name is taken: no separator, no "..", no NUL; anything else is logged at
// level 4 and refused.
std::optional<std::string> payload_file_path(const std::string& directory, const std::string& file_name);

}  // namespace kesto::ml_core
