// BERT-style word-piece tokenizer: vocabulary, cleaning and splitting of text
// into word pieces, and the DINO framing of a prompt's ids.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizer {

// Byte length bound of a basic token that is split into word pieces.
extern const uint64_t kMaxCharsPerWords;

// Token string -> index, through an open-addressed table probed linearly.
// The table has a fixed 30,000,000 slots; a list with more distinct tokens
// than slots minus one is refused with std::length_error.
class Vocab {
 public:
  static constexpr size_t kSlotCount = 30'000'000;

  Vocab(std::vector<std::string> tokens, const std::optional<int64_t>& default_index);
  explicit Vocab(std::vector<std::string> tokens);

  bool __contains__(const std::string_view& token) const;
  // The token's index; a missing token gives the default index, or throws
  // std::bad_optional_access when there is none.
  int64_t __getitem__(const std::string_view& token) const;
  size_t size() const { return tokens_.size(); }

 private:
  // The slot holding `token`'s index, or the empty slot where its probe ends.
  size_t find_slot(const std::string_view& token) const;

  std::vector<int32_t> slot_table_;
  std::vector<std::string> tokens_;
  std::optional<int64_t> default_index_;
};

// Distinct lines in first-occurrence order; an empty line reads as "\n".
std::vector<std::string> read_vocab_lines(std::istringstream& stream);
// Throws std::runtime_error "Stream is not open" when the file did not open.
std::vector<std::string> read_vocab_lines(std::ifstream& stream);

class BERTEncoder {
 public:
  // From the embedded vocabulary.
  BERTEncoder();
  explicit BERTEncoder(const std::string& vocab_path);

  std::vector<std::string> Tokenize(const std::string& text);
  std::vector<int64_t> Encode(const std::string& text);

  void split_(const std::string& text, std::vector<std::string>& out, const char& delimiter);
  std::u32string _clean(const std::u32string& text);
  std::u32string _basic_tokenize(const std::u32string& text);
  void _max_seg(const std::string& token, std::vector<std::string>& out);

 private:
  Vocab vocab_;
  bool lower_case_;
  std::string unk_token_;
};

class DinoEncoder {
 public:
  // 101, the ids of the text (ending in "." as given or added), 102.
  std::vector<int64_t> Encode(std::string text);
  std::vector<int64_t> _Encode(const std::string& text);

 private:
  BERTEncoder bert_encoder_;
};

}  // namespace tokenizer
