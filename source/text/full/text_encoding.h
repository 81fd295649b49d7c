// Where text enters and leaves the tokenizers: a prompt and a tokenizer kind
// become a token tensor, token tensors of the decodable kind become text.
#pragma once

#include <string>
#include <tuple>

#include <ATen/core/Tensor.h>

#include "ml_core/full/kesto_tensor.h"
#include "tokenizer/available_tokenizer.h"
#include "tokenizer/full/token_decoding.h"

// The token tensor of `text` for `kind` (CPU, owning, order BC, arbitrary
// channels, unknown value range):
//   DINO         int64 (1, n)   101, word pieces, 102
//   SD           int64 (1, 77)  49406, up to 75 ids, 49407, filled with 49407
//   SD_TWO_ROWS  int64 (2, 77)  the SD row, then the same row filled with 0
//   CLIP         int64 (1, 77)  49406, up to 75 ids, 49407, filled with 0
//   GEMMA        int32 (1, n)   2, then the ids of the framed prompt
// Another kind logs "cannot encode this string" and throws std::exception.
// Each tokenizer is built on its first use and kept for the process.
kesto::ml_core::KestoTensor encode_text(std::string text, tokenizer::AVAILABLE_TOKENIZER kind);
kesto::ml_core::KestoTensor encode_prompt(std::tuple<tokenizer::AVAILABLE_TOKENIZER, std::string> prompt);

// decode_tokens: see tokenizer/full/token_decoding.h.

kesto::ml_core::KestoTensor encode_dino(std::string text);
// rows 1: the SD encoder; any other value: the two-row one.
kesto::ml_core::KestoTensor encode_sd(std::string text, int rows);
kesto::ml_core::KestoTensor encode_clip(std::string text);
kesto::ml_core::KestoTensor encode_gemma(std::string text);
