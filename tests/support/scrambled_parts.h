// A scrambled payload taken apart by hand from its layout, to look at what
// the scrambler chose (its padding) without trusting its own reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "models/payload_scrambler.h"

namespace kesto::testing {

struct ScrambledParts {
  int header_length;
  PayloadHeaderMessage header;
  std::vector<char> body;  // padding, payload, padding, unmasked
};

inline ScrambledParts take_apart(const std::vector<char>& scrambled, const std::string& key) {
  const ml_core::KeyWords words = ml_core::key_words_from_text(key).value();
  ScrambledParts parts;
  int32_t h;
  std::memcpy(&h, scrambled.data() + 16, 4);
  for (int j = 0; j < 4; ++j) reinterpret_cast<char*>(&h)[j] ^= key[j];  // K0..K3 alone
  parts.header_length = h;
  std::vector<char> header(scrambled.begin() + 20, scrambled.begin() + 20 + h);
  ml_core::xor_key_stream(header.data(), header.size(), words);
  parts.header = ml_core::find_payload_header(header).value();
  parts.body.assign(scrambled.begin() + 20 + h, scrambled.end());
  ml_core::xor_key_stream(parts.body.data(), parts.body.size(), words);
  return parts;
}

// `plain` scrambled with a padding of at least `padding` bytes on each side.
// A wrong key shows in the padding, before anything is parsed, only as
// surely as the padding is long: keys that share most characters leave most
// of the keystream alone.
inline std::vector<char> scrambled_with_padding(const std::vector<char>& plain, const std::string& key,
                                                uint32_t padding) {
  for (;;) {
    std::vector<char> bytes = plain;
    if (!ml_core::obfuscate_payload(bytes, key)) return {};
    if (take_apart(bytes, key).header.before_after_add() >= padding) return bytes;
  }
}

}  // namespace kesto::testing
