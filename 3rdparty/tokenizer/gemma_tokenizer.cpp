/*
 * Wraps a SentencePiece processor loaded from the embedded serialized model. Encode frames the
 * prompt in a fixed chat template and prepends id 2, and Decode turns ids back into text.
 */
#include "tokenizer/gemma_tokenizer.h"

#include <stdexcept>

#include <sentencepiece_processor.h>

#include "tokenizer/tokenizer_data.h"

namespace tokenizer {

GemmaTokenizer::GemmaTokenizer() : processor_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {
  // The length is passed explicitly, because a serialized binary model may contain NUL bytes.
  const std::string model(reinterpret_cast<const char*>(__tokenizer_as_char), __tokenizer_as_char_len);
  const sentencepiece::util::Status status = processor_->LoadFromSerializedProto(model);
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

GemmaTokenizer::~GemmaTokenizer() = default;

std::vector<int> GemmaTokenizer::Encode(std::string prompt) {
  const std::string text = "<start_of_turn>user\n<start_of_turn>user\n" + prompt +
                           "<end_of_turn><eos>\n<start_of_turn>model\n<end_of_turn><eos>\n";
  std::vector<int> ids;
  (void)processor_->Encode(text, &ids);
  ids.insert(ids.begin(), 2);
  return ids;
}

std::string GemmaTokenizer::Decode(std::vector<int> ids) {
  std::string text;
  (void)processor_->Decode(ids, &text);
  return text;
}

}  // namespace tokenizer
