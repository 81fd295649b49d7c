// Tokenizer data embedded into the library at build time; each array is
// followed by one NUL byte that its length leaves out.
#pragma once

#include <cstdint>

extern "C" {
extern const unsigned char data_clip_bpe_encoder_json[];
extern const uint32_t data_clip_bpe_encoder_json_len;
extern const unsigned char data_clip_merge_ranks_json[];
extern const uint32_t data_clip_merge_ranks_json_len;
extern const unsigned char data_clip_bytes_to_unicode_json[];
extern const uint32_t data_clip_bytes_to_unicode_json_len;
extern const unsigned char data_bert_vocab_txt[];
extern const uint32_t data_bert_vocab_txt_len;
extern const unsigned char __tokenizer_as_char[];
extern const uint32_t __tokenizer_as_char_len;
}
