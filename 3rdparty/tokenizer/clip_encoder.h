// The byte-level BPE encoder set up for CLIP text models, and the SD encoder
// that frames its ids into rows of 77.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/gpt2_bpe_encoder.h"

namespace tokenizer {

class CLIPEncoder : public GPT2BPEEncoder {
 public:
  using GPT2BPEEncoder::GPT2BPEEncoder;

  std::vector<std::string> PreTokenize_(std::string text) override;
  std::vector<std::string> BPE_(const std::vector<std::string>& word) override;

  // Lower-cases (ASCII) and trims a copy of the text, then encodes it. No
  // start or end id is added.
  std::vector<int64_t> Encode(std::string text);
  std::vector<int64_t> _Encode(const std::string& text);
  std::vector<std::string> _Tokenize(const std::string& text);
};

class SDEncoder {
 public:
  explicit SDEncoder(bool two_rows);
  // One row of 77 ids (49406, at most 75 text ids, 49407, fill 49407), and
  // when two_rows_ is set a second one filled with 0.
  std::vector<int64_t> Encode(const std::string& text);

 private:
  CLIPEncoder clip_encoder_;
  bool two_rows_;
};

constexpr int64_t kClipStartId = 49406;
constexpr int64_t kClipEndId = 49407;
constexpr size_t kClipRowLength = 77;

std::vector<std::string> clip_pre_tokenizer(std::string text);
// ASCII only, independent of the process locale: A-Z become a-z, every other
// byte stays.
void toLower(std::string& text);
// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
void trim(std::string& text);

}  // namespace tokenizer
