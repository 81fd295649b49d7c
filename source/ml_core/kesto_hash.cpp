#include "ml_core/kesto_hash.h"

#include <array>
#include <cstring>
#include <functional>
#include <random>

namespace kesto::ml_core {

KestoHash::KestoHash(long long a, long long b, long long c, long long d)
    : h0(static_cast<uint64_t>(a)),
      h1(static_cast<uint64_t>(b)),
      h2(static_cast<uint64_t>(c)),
      h3(static_cast<uint64_t>(d)) {}

KestoHash::KestoHash(int seed) { seed_lanes(static_cast<uint32_t>(seed)); }

KestoHash::KestoHash(std::string text) {
  seed_lanes(static_cast<uint32_t>(std::hash<std::string>{}(text)));
}

void KestoHash::seed_lanes(uint32_t seed) {
  std::mt19937 twister(seed);
  h0 = twister();
  h1 = twister();
  h2 = twister();
  h3 = twister();
}

bool KestoHash::operator==(const KestoHash& other) const {
  return h0 == other.h0 && h1 == other.h1 && h2 == other.h2 && h3 == other.h3;
}

bool KestoHash::operator!=(const KestoHash& other) const { return !(*this == other); }

bool KestoHash::operator<(const KestoHash& other) const {
  if (h0 != other.h0) return h0 < other.h0;
  if (h1 != other.h1) return h1 < other.h1;
  if (h2 != other.h2) return h2 < other.h2;
  return h3 < other.h3;
}

long long KestoHash::to_long_long() const {
  return static_cast<long long>(h0 + h1 + h2 + h3 + 0x7fffffffffffffd5ULL);
}

std::string KestoHash::to_hex(int width) const {
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(to_long_long()));
  std::string digits = fmt::format("{:x}", low);
  if (width > 0 && digits.size() < static_cast<size_t>(width))
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return digits;
}

void KestoHash::mix_string_into_hash(KestoHash& hash, std::string text) { mixCharsIntoHash(text, hash); }

void KestoHash::mix_float_into_hash(KestoHash& hash, float value) {
  static_assert(sizeof(float) == 4, "floats hash as their four IEEE-754 bytes");
  mixDataIntoHash(&value, sizeof value, hash);
}

void mixDataIntoHash(const void* data, unsigned long length, KestoHash& hash) {
  const auto* bytes = static_cast<const signed char*>(data);
  for (unsigned long i = 0; i < length; ++i) {
    // Sign-extend first: the byte counts as -128..127.
    const auto b = static_cast<uint64_t>(static_cast<int64_t>(bytes[i]));
    hash.h0 = hash.h0 * 31 + b;
    hash.h1 = hash.h1 * 47 + b;
    hash.h2 = hash.h2 * 59 + b;
    hash.h3 = hash.h3 * 89 + b;
  }
}

void mixHashIntoHash(const KestoHash& source, KestoHash& target) {
  static_assert(sizeof(KestoHash) == 32, "a hash is its four lanes and nothing else");
  // Copy first: the source may be the target itself.
  unsigned char bytes[sizeof(KestoHash)];
  std::memcpy(bytes, &source, sizeof bytes);
  mixDataIntoHash(bytes, sizeof bytes, target);
}

namespace {

// Seeding a twister costs microseconds and node hashes mix every character of
// their type name, so the hash of each of the 256 char values is made once.
const std::array<KestoHash, 256>& characterHashes() {
  static const std::array<KestoHash, 256> table = [] {
    std::array<KestoHash, 256> hashes;
    for (int byte = 0; byte < 256; ++byte)
      hashes[byte] = KestoHash(static_cast<int>(static_cast<signed char>(byte)));
    return hashes;
  }();
  return table;
}

}  // namespace

void mixCharsIntoHash(const std::string& text, KestoHash& target) {
  const auto& table = characterHashes();
  for (char c : text) mixHashIntoHash(table[static_cast<unsigned char>(c)], target);
}

std::ostream& operator<<(std::ostream& out, const KestoHash& hash) {
  return out << "hash: \n" << hash.h0 << '\n' << hash.h1 << '\n' << hash.h2 << '\n' << hash.h3 << '\n';
}

}  // namespace kesto::ml_core
