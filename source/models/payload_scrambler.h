// The keyed scrambler that every file of the engine's own formats goes
// through (model descriptions, model payloads, saved tensors).
//
// Layout of a scrambled buffer (H header length, P padding count, N payload
// length; numbers little-endian):
//   0        16  leading magic numbers, four uint32, plain
//   16        4  H as int32, byte j XORed with key byte j
//   20        H  PayloadHeaderMessage, rotated left, then keystream-XORed
//   20+H  2P+N   padding, payload, padding (printable bytes 33..126), XORed
//                as one run
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binary_file_header.pb.h"

namespace kesto::ml_core {

// KWj: little-endian value of key bytes 8j..8j+7.
using KeyWords = std::array<uint64_t, 4>;
using KeyStream = std::array<uint64_t, 32>;
using MagicNumbers = std::array<uint32_t, 4>;

// Headers the writer makes are a few dozen bytes; a length field beyond this
// is refused before anything is parsed.
constexpr int kMaxPayloadHeaderLength = 128;

// The divisors every magic number is a multiple of. Primes above
// sqrt(2^31), so a generated number is a multiple of its own divisor only.
constexpr std::array<uint32_t, 4> kMagicDivisors = {65521, 65537, 131071, 524287};

// Scrambles `data` in place with a 32-byte key; false (data untouched) for a
// key of another length.
bool obfuscate_payload(std::vector<char>& data, const std::string& key);
// Unscrambles in place; false leaves data untouched.
bool deobfuscate_payload(std::vector<char>& data, const std::string& key);

// Empty unless the key is exactly 32 bytes ("converting key of wrong size").
std::optional<KeyWords> key_words_from_text(const std::string& key);

bool encode_payload(std::vector<char>& data, const KeyWords& key);
// Whether the buffer starts with valid magic numbers: it is a container, and
// anything short of unscrambling it is a failure.
bool has_container_magic(const std::vector<char>& data);
// Checks the leading magic numbers, then unpack_payload.
bool decode_payload(std::vector<char>& data, const KeyWords& key);
// Decoding after the leading magic numbers have passed. Every length the
// buffer states is checked against the bytes present before use.
bool unpack_payload(std::vector<char>& data, const KeyWords& key);

KeyStream make_key_stream(const KeyWords& key);
// XORs a range in place; its own inverse.
void xor_key_stream(char* bytes, std::size_t length, const KeyWords& key);

MagicNumbers generate_magic_numbers(uint32_t seed);
bool check_magic_numbers(const std::vector<uint32_t>& numbers);

// Resets the header and gives it a fresh set of magic numbers.
void make_payload_header(PayloadHeaderMessage& header);
std::optional<std::vector<char>> serialize_payload_header(const PayloadHeaderMessage& header);
// Tries every rotation of the unmasked header bytes; nothing for an empty or
// over-long header or when no rotation parses with valid magic numbers.
std::optional<PayloadHeaderMessage> find_payload_header(std::vector<char> header_bytes);

// `count` bytes from 33 to 126.
std::vector<char> random_padding(int count);

}  // namespace kesto::ml_core
