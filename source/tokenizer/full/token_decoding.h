// Token ids back to text. Declared apart from the encoders so that the
// conversion of model results can reach it without the encoders' header.
#pragma once

#include <string>

#include <ATen/core/Tensor.h>

#include "tokenizer/available_tokenizer.h"

// The text of a GEMMA token tensor of any shape, element type or device (read
// row-major as one id list). Another kind logs "cannot decode this string"
// and throws std::exception.
std::string decode_tokens(at::Tensor tokens, tokenizer::AVAILABLE_TOKENIZER kind);
