// The engine's content hash: four independent 64-bit polynomial hashes of
// one signed byte stream. It identifies nodes, keys the result cache and
// gives saved tensor files their scrambling key, so every value it produces
// is part of stored and exchanged data and must never change.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <fmt/ostream.h>

namespace kesto::ml_core {

class KestoHash {
 public:
  uint64_t h0 = 0;
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  uint64_t h3 = 0;

  KestoHash() = default;
  // The four lanes in order, bit for bit.
  KestoHash(long long a, long long b, long long c, long long d);
  // The first four outputs of mt19937 seeded with the seed as unsigned 32 bits.
  explicit KestoHash(int seed);
  // As the int constructor, seeded with the low 32 bits of std::hash of the
  // text; values differ between standard libraries.
  explicit KestoHash(std::string text);

  bool operator==(const KestoHash& other) const;
  bool operator!=(const KestoHash& other) const;
  // Lane by lane from h0, unsigned: the key order of the result cache.
  bool operator<(const KestoHash& other) const;

  // Wrapping lane sum plus 0x7fffffffffffffd5.
  long long to_long_long() const;
  // Low 32 bits of to_long_long() in lowercase hex, zero-padded to `width`.
  std::string to_hex(int width) const;

  static void mix_string_into_hash(KestoHash& hash, std::string text);
  static void mix_float_into_hash(KestoHash& hash, float value);

 private:
  void seed_lanes(uint32_t seed);
};

// Mixes each byte, sign-extended, into every lane: h = h * m + b with the
// multipliers 31, 47, 59 and 89.
void mixDataIntoHash(const void* data, unsigned long length, KestoHash& hash);
// The 32 bytes of `source` as they lie in memory.
void mixHashIntoHash(const KestoHash& source, KestoHash& target);
// Per character c: mixHashIntoHash(KestoHash(int(signed char c))).
void mixCharsIntoHash(const std::string& text, KestoHash& target);

// "hash: " and a newline, then each lane in unsigned decimal on its own line.
std::ostream& operator<<(std::ostream& out, const KestoHash& hash);

}  // namespace kesto::ml_core

// fmt 9 no longer picks up operator<< by itself.
template <>
struct fmt::formatter<kesto::ml_core::KestoHash> : fmt::ostream_formatter {};
