/*
 * Turns a prompt into a token tensor for a chosen tokenizer kind, and GEMMA token tensors back
 * into text. Each kind has a function-local static tokenizer, and token_tensor copies the id list
 * into an owning CPU tensor of the requested shape and element type. encode_text switches on the
 * kind; encode_clip frames, cuts and pads its ids itself, while the other kinds are shaped from
 * the encoder's id list as it is returned. An unsupported kind, for encoding or decoding, is
 * logged and thrown.
 */
#include "text/full/text_encoding.h"

#include <cstdint>
#include <exception>
#include <vector>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "tokenizer/bert_encoder.h"
#include "tokenizer/clip_encoder.h"
#include "tokenizer/gemma_tokenizer.h"

using kesto::ml_core::KestoTensor;

namespace {

// Built on first use so that a process that never tokenizes pays nothing;
// kept until exit.
tokenizer::DinoEncoder& shared_dino_encoder() {
  static tokenizer::DinoEncoder encoder;
  return encoder;
}
tokenizer::CLIPEncoder& shared_clip_encoder() {
  static tokenizer::CLIPEncoder encoder;
  return encoder;
}
// SD_TWO_ROWS uses the encoder built with true, SD the one built with false; they are separate
// statics.
tokenizer::SDEncoder& shared_sd_encoder_two_rows() {
  static tokenizer::SDEncoder encoder(true);
  return encoder;
}
tokenizer::SDEncoder& shared_sd_encoder() {
  static tokenizer::SDEncoder encoder(false);
  return encoder;
}
tokenizer::GemmaTokenizer& shared_gemma_tokenizer() {
  static tokenizer::GemmaTokenizer tokenizer;
  return tokenizer;
}

template <typename Id>
KestoTensor token_tensor(std::vector<Id> ids, int64_t rows, at::ScalarType type) {
  // Columns are the id count divided by rows, e.g. 154 ids with rows 2 give (2, 77); rows 0 gives
  // (0, 0) without a division by zero.
  const int64_t columns = rows == 0 ? 0 : static_cast<int64_t>(ids.size()) / rows;
  // from_blob does not own ids, which die at return, so clone copies them into memory the tensor
  // owns.
  at::Tensor tensor = at::from_blob(ids.data(), {rows, columns}, at::TensorOptions().dtype(type)).clone();
  return KestoTensor(std::move(tensor), kesto::ml_core::BC, kesto::ml_core::ARBITRARY_CHANNELS,
                     kesto::ml_core::UNKNOWN_VALUE_RANGE);
}

[[noreturn]] void refuse(const char* text) {
  kesto::Logging::logger.log(kesto::Logging::err, "{}", text);
  // The text goes only to the log; callers catch a plain std::exception that carries no message.
  throw std::exception();
}

}  // namespace

KestoTensor encode_dino(std::string text) {
  return token_tensor(shared_dino_encoder().Encode(std::move(text)), 1, at::kLong);
}

KestoTensor encode_sd(std::string text, int rows) {
  // Only rows == 1 selects the one-row encoder; any other value gives two rows.
  if (rows == 1) return token_tensor(shared_sd_encoder().Encode(text), 1, at::kLong);
  return token_tensor(shared_sd_encoder_two_rows().Encode(text), 2, at::kLong);
}

KestoTensor encode_clip(std::string text) {
  std::vector<int64_t> ids = shared_clip_encoder().Encode(std::move(text));
  ids.insert(ids.begin(), tokenizer::kClipStartId);
  ids.push_back(tokenizer::kClipEndId);
  // Example with a row of 77: 80 ids become 82 after framing, are cut to 77 and the last set back
  // to the end id, keeping 75 ids; 3 ids become 5 and are padded with 0 to 77.
  if (ids.size() > tokenizer::kClipRowLength) {
    ids.resize(tokenizer::kClipRowLength);
    ids.back() = tokenizer::kClipEndId;
  }
  ids.resize(tokenizer::kClipRowLength, 0);
  return token_tensor(std::move(ids), 1, at::kLong);
}

KestoTensor encode_gemma(std::string text) {
  return token_tensor(shared_gemma_tokenizer().Encode(std::move(text)), 1, at::kInt);
}

KestoTensor encode_text(std::string text, tokenizer::AVAILABLE_TOKENIZER kind) {
  // The cast lets a value outside the enumerators reach default; refuse never returns, so no
  // return follows it.
  switch (static_cast<uint32_t>(kind)) {
    case tokenizer::DINO:
      return encode_dino(std::move(text));
    case tokenizer::SD:
      return encode_sd(std::move(text), 1);
    case tokenizer::SD_TWO_ROWS:
      return encode_sd(std::move(text), 2);
    case tokenizer::CLIP:
      return encode_clip(std::move(text));
    case tokenizer::GEMMA:
      return encode_gemma(std::move(text));
    default:
      refuse("cannot encode this string");
  }
}

KestoTensor encode_prompt(std::tuple<tokenizer::AVAILABLE_TOKENIZER, std::string> prompt) {
  return encode_text(std::move(std::get<1>(prompt)), std::get<0>(prompt));
}

std::string decode_tokens(at::Tensor tokens, tokenizer::AVAILABLE_TOKENIZER kind) {
  if (kind != tokenizer::GEMMA) refuse("cannot decode this string");
  // Contiguous, CPU and int32 in that order so data_ptr can be read as one flat row-major list of
  // numel ids.
  at::Tensor ids = tokens.contiguous().to(at::kCPU).to(at::kInt).contiguous();
  const int32_t* data = ids.data_ptr<int32_t>();
  return shared_gemma_tokenizer().Decode(std::vector<int>(data, data + ids.numel()));
}
