/*
 * Pins down KestoHash: four 64-bit lanes, each multiplied by its own factor (31, 47, 59 and 89)
 * before a sign-extended byte is added. A plain byte-by-byte reference is checked against the real
 * mixer, including on long random buffers at unaligned offsets. Further tests cover the
 * constructors from lanes, from an int seed through a 32-bit twister and from a string's
 * std::hash. They also cover mixing floats and hashes as their bytes in memory, characters through
 * seeded twisters, number and hex text, ordering and printing. The last tests fix equality and
 * hashing of LAB_NORMS and of the inference settings records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "ml_core/inference_args.h"
#include "ml_core/kesto_hash.h"
#include "ml_core/lab_norms.h"

namespace kesto::ml_core {
namespace {

// The byte rule written out plainly, to check the real implementation against.
KestoHash referenceMix(const unsigned char* data, size_t length, KestoHash hash) {
  for (size_t i = 0; i < length; ++i) {
    // Each byte goes through int8, so 0x80 to 0xFF count as negative and are sign-extended to 64
    // bits: 0xFF adds 2^64 - 1 to every lane.
    const auto b = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(data[i])));
    // Bytes 01 02 from zero: h0 goes 0·31+1 = 1, then 1·31+2 = 33, and likewise h1 = 49, h2 = 61
    // and h3 = 91. Overflow wraps modulo 2^64.
    hash.h0 = hash.h0 * 31 + b;
    hash.h1 = hash.h1 * 47 + b;
    hash.h2 = hash.h2 * 59 + b;
    hash.h3 = hash.h3 * 89 + b;
  }
  return hash;
}

KestoHash referenceMix(const std::vector<unsigned char>& bytes, KestoHash hash = {}) {
  return referenceMix(bytes.data(), bytes.size(), hash);
}

KestoHash lanes(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  KestoHash hash;
  hash.h0 = a;
  hash.h1 = b;
  hash.h2 = c;
  hash.h3 = d;
  return hash;
}

// Takes its own copy of the bytes and hash, so each case runs the real mixer on fresh input.
KestoHash mixed(std::vector<unsigned char> bytes, KestoHash hash = {}) {
  mixDataIntoHash(bytes.data(), bytes.size(), hash);
  return hash;
}

TEST(KestoHash, ConstructorsGiveTheirLanes) {
  const uint64_t all = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    KestoHash hash;
    KestoHash expected;
  };
  const Case cases[] = {
      {"default", KestoHash(), lanes(0, 0, 0, 0)},
      {"lanes bit for bit", KestoHash(-1, 0, 1, std::numeric_limits<long long>::min()),
       lanes(all, 0, 1, 0x8000000000000000ULL)},
      // First outputs of the standard twister for the seed taken as unsigned 32 bits.
      {"seed 0", KestoHash(0), lanes(2357136044u, 2546248239u, 3071714933u, 3626093760u)},
      {"seed 5489", KestoHash(5489), lanes(3499211612u, 581869302u, 3890346734u, 3586334585u)},
      {"seed -1", KestoHash(-1), lanes(419326371u, 479346978u, 3918654476u, 2416749639u)},
      {"seed int min", KestoHash(std::numeric_limits<int>::min()),
       lanes(652847386u, 1439962116u, 3524204305u, 1548966947u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hash.h0, c.expected.h0);
    EXPECT_EQ(c.hash.h1, c.expected.h1);
    EXPECT_EQ(c.hash.h2, c.expected.h2);
    EXPECT_EQ(c.hash.h3, c.expected.h3);
  }
  // The hash is exactly its four 8-byte lanes. The tests below rely on this to copy it into 32
  // bytes and to mix a hash as its memory.
  EXPECT_EQ(sizeof(KestoHash), 32u);
}

TEST(KestoHash, TextConstructorSeedsWithTheLowBitsOfTheStringHash) {
  const std::string text = "model.pt";
  // std::hash gives a different value on each standard library, so the expected seed is computed
  // the same way here instead of being fixed: the low 32 bits, taken as an int.
  const auto seed = static_cast<int>(static_cast<uint32_t>(std::hash<std::string>{}(text)));
  EXPECT_EQ(KestoHash(text), KestoHash(seed));
  EXPECT_NE(KestoHash(std::string("a")), KestoHash(std::string("b")));
}

TEST(KestoHash, MixingBytesFollowsTheSignedByteRule) {
  const uint64_t all = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    KestoHash start;
    KestoHash expected;
  };
  // 0x80 from all-ones lanes gives 1·31 - 128 in h0. Mixing 0x00 into all-ones lanes gives -31,
  // since (2^64 - 1)·31 wraps to -31.
  const Case cases[] = {
      {"nothing", {}, lanes(1, 2, 3, 4), lanes(1, 2, 3, 4)},
      {"0xff counts as -1", {0xFF}, {}, lanes(all, all, all, all)},
      {"0x01", {0x01}, {}, lanes(1, 1, 1, 1)},
      {"0x01 0x02", {0x01, 0x02}, {}, lanes(33, 49, 61, 91)},
      {"0x80 counts as -128", {0x80}, lanes(1, 1, 1, 1), lanes(31 - 128, 47 - 128, 59 - 128, 89 - 128)},
      {"lanes wrap", {0x00}, lanes(all, all, all, all), lanes(-31ULL, -47ULL, -59ULL, -89ULL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mixed(c.bytes, c.start), c.expected);
  }
  // Order matters.
  EXPECT_NE(mixed({1, 2}), mixed({2, 1}));
  KestoHash untouched(7);
  // A null pointer with zero length mixes nothing and leaves the lanes as they were.
  mixDataIntoHash(nullptr, 0, untouched);
  EXPECT_EQ(untouched, KestoHash(7));
}

TEST(KestoHash, NumbersAndHashesMixAsTheirBytesInMemory) {
  KestoHash from_float;
  KestoHash::mix_float_into_hash(from_float, 1.0f);
  // 1.0f has the bit pattern 0x3F800000, so its bytes in little-endian memory are 00 00 80 3F.
  // -0.0f differs from +0.0f only in its top byte, 0x80.
  EXPECT_EQ(from_float, referenceMix({0x00, 0x00, 0x80, 0x3F}));

  KestoHash negative_zero;
  KestoHash::mix_float_into_hash(negative_zero, -0.0f);
  EXPECT_EQ(negative_zero, referenceMix({0x00, 0x00, 0x00, 0x80}));

  // In memory: h0 holds bytes 01 to 08, h1 holds FF and seven zeros, h2 holds eight zeros, and h3
  // holds seven zeros and then 0x80. The vector below builds the same 32 bytes.
  const KestoHash source = lanes(0x0807060504030201ULL, 0xFF, 0, 0x8000000000000000ULL);
  std::vector<unsigned char> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
  bytes.resize(31, 0);
  bytes.push_back(0x80);
  const KestoHash start(3);
  KestoHash target = start;
  mixHashIntoHash(source, target);
  EXPECT_EQ(target, referenceMix(bytes, start));

  // A hash mixed into itself reads its bytes before they change.
  KestoHash self(11);
  KestoHash copy = self;
  // Mixing a hash into itself must match mixing an untouched copy of the starting value, so the
  // source bytes have to be read before any target lane is updated.
  mixHashIntoHash(self, self);
  mixHashIntoHash(KestoHash(11), copy);
  EXPECT_EQ(self, copy);
}

TEST(KestoHash, CharactersMixThroughSeededTwisters) {
  // Every char value, against seeding a twister for it each time.
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    // The char goes through signed char, so values 128 to 255 seed the twister as negative ints
    // taken as large unsigned 32-bit seeds.
    std::mt19937 twister(static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c))));
    KestoHash seeded;
    seeded.h0 = twister();
    seeded.h1 = twister();
    seeded.h2 = twister();
    seeded.h3 = twister();
    unsigned char seeded_bytes[32];
    std::memcpy(seeded_bytes, &seeded, sizeof seeded_bytes);
    // The expected result mixes the 32 bytes of the four twister draws into KestoHash(5), one draw
    // per lane.
    const KestoHash expected = referenceMix(seeded_bytes, sizeof seeded_bytes, KestoHash(5));
    KestoHash actual(5);
    mixCharsIntoHash(std::string(1, c), actual);
    ASSERT_EQ(actual, expected) << "char value " << value;
  }

  KestoHash text;
  mixCharsIntoHash("N5kesto5AbsOpE", text);
  KestoHash by_char;
  // Mixing a string is the same as mixing KestoHash(int(c)) for each char in turn, which is not
  // the same as mixing its raw bytes.
  for (char c : std::string("N5kesto5AbsOpE")) mixHashIntoHash(KestoHash(static_cast<int>(c)), by_char);
  EXPECT_EQ(text, by_char);
  EXPECT_NE(text, mixed({'N', '5', 'k', 'e', 's', 't', 'o', '5', 'A', 'b', 's', 'O', 'p', 'E'}));

  KestoHash through_static;
  KestoHash::mix_string_into_hash(through_static, "N5kesto5AbsOpE");
  EXPECT_EQ(through_static, text);
  KestoHash empty(9);
  // An empty string leaves the hash unchanged.
  mixCharsIntoHash("", empty);
  EXPECT_EQ(empty, KestoHash(9));
}

// to_long_long is the lane sum plus this offset, wrapped modulo 2^64 and read as signed. A lane
// sum of 43 therefore lands on the int64 minimum.
long long wrapped(uint64_t lane_sum) { return static_cast<long long>(lane_sum + 0x7fffffffffffffd5ULL); }

TEST(KestoHash, NumberAndHexText) {
  struct Case {
    KestoHash hash;
    int width;
    long long number;
    const char* hex;
  };
  const uint64_t top = 0x8000000000000000ULL;
  // In these cases the hex text is the low 32 bits of the lane sum minus 43, zero-padded to at
  // least the given width. A width of zero or below adds no padding. The 2^48 lane and the two top
  // bits drop out of the text.
  const Case cases[] = {
      {KestoHash(), 8, 0x7fffffffffffffd5LL, "ffffffd5"},
      {KestoHash(), 0, 0x7fffffffffffffd5LL, "ffffffd5"},
      // Lane sum 0x1a56 - 43 = 0x1a2b.
      {lanes(0x1a56, 0, 0, 0), 2, wrapped(0x1a56), "1a2b"},
      {lanes(0x1a56, 0, 0, 0), 8, wrapped(0x1a56), "00001a2b"},
      {lanes(0x1a00, 0x56, 0x1000000000000, 0), 8, wrapped(0x1a56 + 0x1000000000000), "00001a2b"},
      {lanes(43, 0, 0, 0), 4, std::numeric_limits<long long>::min(), "0000"},
      {lanes(43, 0, 0, 0), -3, std::numeric_limits<long long>::min(), "0"},
      {lanes(top, top, 44, 0), 32, std::numeric_limits<long long>::min() + 1, "00000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(c.hash.to_long_long(), c.number);
    EXPECT_EQ(c.hash.to_hex(c.width), c.hex);
  }
  EXPECT_EQ(KestoHash(12).to_hex(32).size(), 32u);
}

TEST(KestoHash, OrderAndEquality) {
  const uint64_t top = 0x8000000000000000ULL;
  struct Case {
    KestoHash a;
    KestoHash b;
    bool less;     // a < b
    bool greater;  // b < a
  };
  // Lanes are compared as unsigned values, h0 first and then on to h3. Two hashes are equal
  // exactly when neither is less than the other.
  const Case cases[] = {
      {lanes(1, 2, 3, 4), lanes(1, 2, 3, 4), false, false},
      {lanes(top - 1, 0, 0, 0), lanes(top, 0, 0, 0), true, false},  // unsigned: top bit wins
      {lanes(0, top, 0, 0), lanes(1, 0, 0, 0), true, false},         // h0 decides first
      {lanes(5, 5, top, 0), lanes(5, 5, 1, 0), false, true},
      {lanes(5, 5, 5, 1), lanes(5, 5, 5, top), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << c.a << c.b;
    EXPECT_EQ(c.b < c.a, c.greater) << c.a << c.b;
    const bool equal = !c.less && !c.greater;
    EXPECT_EQ(c.a == c.b, equal);
    EXPECT_EQ(c.a != c.b, !equal);
  }
  EXPECT_FALSE(lanes(1, 2, 3, 4) == lanes(1, 2, 3, 5));
}

TEST(KestoHash, PrintsItsLanesInDecimal) {
  const KestoHash hash = lanes(0xFFFFFFFFFFFFFFFFULL, 0, 42, 0x8000000000000000ULL);
  // The text is the word "hash:" and then each lane in unsigned decimal on its own line, so
  // all-ones prints as 18446744073709551615. fmt gives the same text.
  const char* expected = "hash: \n18446744073709551615\n0\n42\n9223372036854775808\n";
  std::ostringstream out;
  out << hash;
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(fmt::format("{}", hash), expected);
}

TEST(KestoHash, FastMixingMatchesTheByteRule) {
  // A fixed seed keeps the random buffer, lengths, offsets and starting lanes the same on every
  // run.
  std::mt19937_64 random(20240611);
  // 200 extra bytes cover the largest length, 2^20 + 13, at the largest offset, 63.
  std::vector<unsigned char> buffer((1 << 20) + 200);
  for (auto& byte : buffer) byte = static_cast<unsigned char>(random());
  std::uniform_int_distribution<size_t> short_length(0, 4096);
  std::uniform_int_distribution<size_t> offset(0, 63);

  // Lengths sit on either side of 8, 32, 64, 128 and 256 byte boundaries, with random lengths up
  // to 4096 and two near 1 MiB.
  std::vector<size_t> lengths = {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257};
  for (int i = 0; i < 300; ++i) lengths.push_back(short_length(random));
  lengths.push_back((1 << 20) + 13);
  lengths.push_back(1 << 20);

  for (size_t length : lengths) {
    const size_t start = offset(random);
    const KestoHash seed = lanes(random(), random(), random(), random());
    KestoHash fast = seed;
    mixDataIntoHash(buffer.data() + start, length, fast);
    ASSERT_EQ(fast, referenceMix(buffer.data() + start, length, seed))
        << "length " << length << " offset " << start;
  }

  // Bytes of one sign only stress the extreme sums.
  for (unsigned char fill : {0x80, 0x7F, 0xFF}) {
    // Long runs of 0x80, 0x7F or 0xFF starting 3 bytes in add the largest negative or positive
    // amounts many times over, at an unaligned start.
    std::vector<unsigned char> same(5000, fill);
    const KestoHash seed = lanes(random(), random(), random(), random());
    KestoHash fast = seed;
    mixDataIntoHash(same.data() + 3, same.size() - 3, fast);
    EXPECT_EQ(fast, referenceMix(same.data() + 3, same.size() - 3, seed)) << int(fill);
  }
}

TEST(LabNorms, EqualityIsPlainPerField) {
  const double nan = std::nan("");
  struct Case {
    LAB_NORMS a;
    LAB_NORMS b;
    bool equal;
  };
  // Fields are compared as plain doubles, so 0.0 equals -0.0 and NaN never equals itself.
  const Case cases[] = {
      {{100.0, 50.0, 110.0}, {100.0, 50.0, 110.0}, true},
      {{100.0, 50.0, 110.0}, {100.0, 50.0, 111.0}, false},
      {{100.0, 50.0, 110.0}, {100.0, 51.0, 110.0}, false},
      {{0.0, 50.0, 110.0}, {-0.0, 50.0, 110.0}, true},
      {{nan, 50.0, 110.0}, {nan, 50.0, 110.0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a.l_norm << " " << c.b.l_norm;
}

InferenceArgsCollection withSettings(void (*change)(InferenceArgsCollection&)) {
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32};
  change(args);
  return args;
}

TEST(InferenceArgs, EqualityAndHashOfVariants) {
  struct Case {
    const char* name;
    void (*change)(InferenceArgsCollection&);
    bool equal;
    bool same_hash;
  };
  // Mode counts for equality but not for the hash, and autocast counts for neither. A present
  // record with default values is equal to an absent one but changes the hash, because each
  // present record is mixed in.
  const Case cases[] = {
      {"unchanged", [](InferenceArgsCollection&) {}, true, true},
      {"autocast", [](InferenceArgsCollection& a) { a.inference_args.experimental_torchscript_autocast = 1; },
       true, true},
      {"mode", [](InferenceArgsCollection& a) { a.mode = 2; }, false, true},
      {"backend order",
       [](InferenceArgsCollection& a) {
         a.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32, basic_types::ONNX_CPU_FP32};
       },
       false, false},
      {"fewer backends", [](InferenceArgsCollection& a) { a.inference_args.backends.pop_back(); }, false, false},
      {"use_half", [](InferenceArgsCollection& a) { a.inference_args.use_half = 0; }, false, false},
      {"seed", [](InferenceArgsCollection& a) { a.inference_args.seed = 3; }, false, false},
      {"empty cache", [](InferenceArgsCollection& a) { a.inference_args.empty_cache_after_inference = 1; }, false,
       false},
      {"default multi-sample present", [](InferenceArgsCollection& a) { a.multi_args.emplace(); }, true, false},
      {"default sliced present", [](InferenceArgsCollection& a) { a.sliced_args.emplace(); }, true, false},
      {"multi-sample samples",
       [](InferenceArgsCollection& a) {
         a.multi_args.emplace();
         a.multi_args->samples = 4;
       },
       false, false},
      {"multi-sample padding mode",
       [](InferenceArgsCollection& a) {
         a.multi_args.emplace();
         a.multi_args->padding_mode = 0;
       },
       false, false},
      {"sliced overlap",
       [](InferenceArgsCollection& a) {
         a.sliced_args.emplace();
         a.sliced_args->overlap = 16;
       },
       false, false},
  };
  const InferenceArgsCollection base = withSettings([](InferenceArgsCollection&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InferenceArgsCollection other = withSettings(c.change);
    EXPECT_EQ(base == other, c.equal);
    EXPECT_EQ(other == base, c.equal);
    EXPECT_EQ(hashInferenceArgs(base) == hashInferenceArgs(other), c.same_hash);
  }

  // Mirroring is neither compared nor hashed, also between present records.
  InferenceArgsCollection mirrored = base;
  mirrored.multi_args.emplace().allow_mirroring = 1;
  InferenceArgsCollection plain = base;
  plain.multi_args.emplace().allow_mirroring = 0;
  EXPECT_TRUE(mirrored == plain);
  EXPECT_EQ(hashInferenceArgs(mirrored), hashInferenceArgs(plain));
}

TEST(InferenceArgs, RecordsHashTheirSettingsAsFourBytesEach) {
  ModelInferenceArgs model;
  model.backends = {basic_types::ONNX_CPU_FP32};
  model.seed = -2;
  // Each model setting is mixed as 4 little-endian bytes, seven in all. Seed -2 appears as FE FF
  // FF FF.
  EXPECT_EQ(hashModelInferenceArgs(model), referenceMix({5, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The multi-sample defaults mix as eight 4-byte values and the sliced defaults as five.
  EXPECT_EQ(hashMultisampleInferenceArgs(MultisampleInferenceArgs{}),
            referenceMix({1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0,
                          0}));
  EXPECT_EQ(hashSlicedInferenceArgs(SlicedInferenceArgs{}),
            referenceMix({1, 0, 0, 0, 1, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));

  InferenceArgsCollection args;
  args.inference_args = model;
  args.sliced_args.emplace();
  // The collection hash starts from a default hash and mixes in the model record's hash, then the
  // hash of each present record. The absent multi-sample record and the mode add nothing.
  KestoHash expected;
  mixHashIntoHash(hashModelInferenceArgs(model), expected);
  mixHashIntoHash(hashSlicedInferenceArgs(SlicedInferenceArgs{}), expected);
  EXPECT_EQ(hashInferenceArgs(args), expected);
}

}  // namespace
}  // namespace kesto::ml_core
