// Chat-style prompt tokenizer over a SentencePiece model; the only kind whose
// ids decode back into text.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace tokenizer {

class GemmaTokenizer {
 public:
  // Loads the embedded model; throws std::runtime_error with the library's
  // status text when it does not load.
  GemmaTokenizer();
  ~GemmaTokenizer();
  GemmaTokenizer(const GemmaTokenizer&) = delete;
  GemmaTokenizer& operator=(const GemmaTokenizer&) = delete;

  // 2, then the ids of the prompt inside the user and model turn framing.
  std::vector<int> Encode(std::string prompt);
  std::string Decode(std::vector<int> ids);

 private:
  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace tokenizer
