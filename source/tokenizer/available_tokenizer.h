// Selector of the built-in tokenizers. The number travels in node values, in
// model inputs declared as text and in model outputs declared as tokens.
#pragma once

#include <cstdint>

namespace tokenizer {

enum AVAILABLE_TOKENIZER : int32_t {
  DINO = 0,
  SD = 1,
  SD_TWO_ROWS = 2,
  CLIP = 3,
  GEMMA = 4,  // the only kind whose tokens decode back into text
};

}  // namespace tokenizer
