#include "ml_core/kesto_hash.h"

#include <array>
#include <cstring>
#include <functional>
#include <random>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

// Lane l computes h = h * m + b per byte with the multiplier kMultipliers[l].
constexpr uint64_t kMultipliers[4] = {31, 47, 59, 89};

// kPowers[l][n] = kMultipliers[l]^n modulo 2^64, made at compile time.
struct PowerTable {
  uint64_t values[4][33] = {};
  constexpr PowerTable() {
    for (int l = 0; l < 4; ++l) {
      values[l][0] = 1;
      for (int n = 1; n <= 32; ++n) values[l][n] = values[l][n - 1] * kMultipliers[l];
    }
  }
  constexpr const uint64_t* operator[](int lane) const { return values[lane]; }
};
constexpr PowerTable kPowers;

void mixBytes(const unsigned char* bytes, size_t length, uint64_t (&lanes)[4]) {
  for (size_t i = 0; i < length; ++i) {
    // Sign-extend first: the byte counts as -128..127.
    const auto b = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(bytes[i])));
    lanes[0] = lanes[0] * kMultipliers[0] + b;
    lanes[1] = lanes[1] * kMultipliers[1] + b;
    lanes[2] = lanes[2] * kMultipliers[2] + b;
    lanes[3] = lanes[3] * kMultipliers[3] + b;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTO_HASH_HAS_AVX2_PATH 1

// The byte rule folds n bytes at once as h * m^n + sum(b_i * m^(n-1-i)).
// Each 32-byte block splits into four 8-byte groups, one per 64-bit slot:
//   bytes -> pairs:   m*b0 + b1             (pmaddubsw, |x| <= 11520)
//   pairs -> quads:   m^2*p0 + p1           (pmaddwd,   |x| < 2^27)
//   quads -> group:   m^4*q0 + q1           (pmuldq,    |x| < 2^53)
// so every group sum is exact. Slot k accumulates the groups at position k
// of every block (A = A * m^32 + group), and the slots are joined at the end
// as A0*m^24 + A1*m^16 + A2*m^8 + A3. The starting lane value sits in slot 3,
// which leaves it multiplied by m^(32 * blocks) like in the byte loop.
struct LaneConstants {
  __m256i pair_weights;   // bytes (m, 1)
  __m256i quad_weights;   // int16 (m^2, 1)
  __m256i group_weight;   // m^4 in each slot's low dword
  __m256i block_lo;       // m^32 mod 2^64, low and high dword
  __m256i block_hi;
};

__attribute__((target("avx2"))) inline __m256i multiply64(__m256i a, __m256i c_lo, __m256i c_hi) {
  // AVX2 has no 64-bit low multiply: build it from 32x32->64 products.
  const __m256i low = _mm256_mul_epu32(a, c_lo);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), c_lo), _mm256_mul_epu32(a, c_hi));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"))) inline __m256i groupSums(__m256i data, const LaneConstants& k) {
  const __m256i pairs = _mm256_maddubs_epi16(k.pair_weights, data);
  const __m256i quads = _mm256_madd_epi16(pairs, k.quad_weights);
  const __m256i first = _mm256_mul_epi32(quads, k.group_weight);
  // The second quad of a slot, sign-extended to 64 bits.
  const __m256i second = _mm256_mul_epi32(_mm256_srli_epi64(quads, 32), _mm256_set1_epi64x(1));
  return _mm256_add_epi64(first, second);
}

// Mixes `blocks` 32-byte blocks into the lanes.
__attribute__((target("avx2"))) void mixBlocksAvx2(const unsigned char* bytes, size_t blocks, uint64_t (&lanes)[4]) {
  LaneConstants constants[4];
  __m256i accumulators[4];
  for (int l = 0; l < 4; ++l) {
    const uint64_t m = kMultipliers[l];
    const uint64_t block_weight = kPowers[l][32];
    constants[l].pair_weights = _mm256_set1_epi16(static_cast<short>(m | (1 << 8)));
    constants[l].quad_weights = _mm256_set1_epi32(static_cast<int>(kPowers[l][2] | (1 << 16)));
    constants[l].group_weight = _mm256_set1_epi64x(static_cast<long long>(kPowers[l][4]));
    constants[l].block_lo = _mm256_set1_epi64x(static_cast<long long>(block_weight & 0xFFFFFFFFu));
    constants[l].block_hi = _mm256_set1_epi64x(static_cast<long long>(block_weight >> 32));
    accumulators[l] = _mm256_set_epi64x(static_cast<long long>(lanes[l]), 0, 0, 0);
  }
  for (size_t b = 0; b < blocks; ++b) {
    // The hardware prefetcher alone falls behind this loop on large buffers
    // (less than half the speed); ask for each cache line 4 KiB ahead.
    if (b % 2 == 0) __builtin_prefetch(bytes + 32 * b + 4096);
    const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * b));
    // Unrolled so the accumulators stay in registers.
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      const __m256i carried = multiply64(accumulators[l], constants[l].block_lo, constants[l].block_hi);
      accumulators[l] = _mm256_add_epi64(carried, groupSums(data, constants[l]));
    }
  }
  for (int l = 0; l < 4; ++l) {
    alignas(32) uint64_t slots[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(slots), accumulators[l]);
    lanes[l] = slots[0] * kPowers[l][24] + slots[1] * kPowers[l][16] + slots[2] * kPowers[l][8] + slots[3];
  }
}

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void mixDataIntoHash(const void* data, unsigned long length, KestoHash& hash) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t lanes[4] = {hash.h0, hash.h1, hash.h2, hash.h3};
#ifdef KESTO_HASH_HAS_AVX2_PATH
  if (length >= 32 && cpuHasAvx2()) {
    const size_t blocks = length / 32;
    mixBlocksAvx2(bytes, blocks, lanes);
    bytes += 32 * blocks;
    length -= 32 * blocks;
  }
#endif
  mixBytes(bytes, length, lanes);
  hash.h0 = lanes[0];
  hash.h1 = lanes[1];
  hash.h2 = lanes[2];
  hash.h3 = lanes[3];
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
// their type name, so the work per char value is done once. Mixing the 32
// bytes of a character's hash turns each lane h into h * m^32 + C, where C
// is what those bytes give when mixed into a zero hash.
const std::array<KestoHash, 256>& characterContributions() {
  static const std::array<KestoHash, 256> table = [] {
    std::array<KestoHash, 256> contributions;
    for (int byte = 0; byte < 256; ++byte)
      mixHashIntoHash(KestoHash(static_cast<int>(static_cast<signed char>(byte))), contributions[byte]);
    return contributions;
  }();
  return table;
}

}  // namespace

void mixCharsIntoHash(const std::string& text, KestoHash& target) {
  const auto& table = characterContributions();
  for (char c : text) {
    const KestoHash& contribution = table[static_cast<unsigned char>(c)];
    target.h0 = target.h0 * kPowers[0][32] + contribution.h0;
    target.h1 = target.h1 * kPowers[1][32] + contribution.h1;
    target.h2 = target.h2 * kPowers[2][32] + contribution.h2;
    target.h3 = target.h3 * kPowers[3][32] + contribution.h3;
  }
}

std::ostream& operator<<(std::ostream& out, const KestoHash& hash) {
  return out << "hash: \n" << hash.h0 << '\n' << hash.h1 << '\n' << hash.h2 << '\n' << hash.h3 << '\n';
}

}  // namespace kesto::ml_core
