// Fuzz inputs in two forms: a container as stored (mode bit 0 clear), or
// its unmasked layout (bit 0 set), which the harness masks with the fixed
// key before decoding, so that mutations reach the header and body parsing
// directly. Bit 1 replaces the leading magic numbers with a valid set.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ml_core/kesto_hash.h"
#include "models/payload_scrambler.h"

namespace kesto::fuzz {

// The hash the harness reads saved tensors with. Their key is its 32-character
// text, and the harness sets the model-description key to the same text, so
// one masking reaches the payload, saved-tensor and description readers.
inline const ml_core::KestoHash kTensorHash(1, 2, 3, 4);
inline const std::string kKey = kTensorHash.to_hex(32);

// Masks (or, being its own inverse, unmasks) the length field, header and
// body of a container laid out plainly; H is read from the plain field.
inline void apply_masking(std::vector<char>& bytes, bool field_is_plain) {
  if (bytes.size() < 20) return;
  const ml_core::KeyWords key = *ml_core::key_words_from_text(kKey);
  int32_t h;
  if (!field_is_plain) ml_core::xor_key_stream(bytes.data() + 16, 4, key);
  std::memcpy(&h, bytes.data() + 16, 4);
  if (field_is_plain) ml_core::xor_key_stream(bytes.data() + 16, 4, key);
  if (h < 0 || static_cast<uint64_t>(h) > bytes.size() - 20) return;
  ml_core::xor_key_stream(bytes.data() + 20, static_cast<std::size_t>(h), key);
  ml_core::xor_key_stream(bytes.data() + 20 + h, bytes.size() - 20 - h, key);
}

}  // namespace kesto::fuzz
