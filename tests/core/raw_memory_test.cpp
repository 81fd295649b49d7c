/*
 * Checks how raw memory is described and held, then the platform's block copy and block pool.
 * RawMemoryMetadata keeps order, type, color format, value range, sizes, hash and device, and
 * computes the byte count in 64 bits as the product of the sizes times the element width.
 * RawMemoryObject either refers to the caller's address or copies the memory into storage it owns.
 * Copying from MPS fails, CUDA is refused in this build, and null data for a non-empty block is
 * refused. When no hash is given, one is computed from the bytes and the description. failureOf
 * reports the exception kind, its what() text and the log, which leveled turns into lines that
 * begin with a level number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.h"
#include "ml_core/raw_memory.h"

namespace kesto {
namespace {

using namespace ml_core;
using kesto::testing::failureOf;
using kesto::testing::leveled;
using kesto::testing::outcome;

// Fixes order, color format, value range and, by default, device and hash, so each test varies
// only what it checks.
RawMemoryMetadata metadataOf(std::vector<int64_t> sizes, DataTypeEnum type, DeviceEnum device = CPU,
                             KestoHash hash = KestoHash(1, 2, 3, 4)) {
  return RawMemoryMetadata(BCHW, type, RGB, ZERO_TO_ONE, std::move(sizes), hash, device);
}

TEST(RawMemory, ByteCountsIn64Bits) {
  struct Case {
    std::vector<int64_t> sizes;
    int type;
    std::string bytes;
  };
  // big times 4 exceeds the int64 maximum, so that case must be refused rather than wrap.
  const int64_t big = std::numeric_limits<int64_t>::max() / 2;
  // Byte counts: 1*3*2*2 = 12 floats of 4 bytes give 48. Empty sizes give one element, so INT_64
  // gives 8 bytes. A zero dimension gives 0. 1*4*2160*3840*4 gives 132710400. A negative size, an
  // overflowing product and a type without an element width are all refused.
  const Case cases[] = {
      {{1, 3, 2, 2}, FLOAT_32, "48"},
      {{}, INT_64, "8"},
      {{0, 5}, KESTO_BYTE, "0"},
      // 2^34 bytes: a 32-bit product wraps to 0.
      {{65536, 65536}, FLOAT_32, "17179869184"},
      {{1, 4, 2160, 3840}, FLOAT_32, "132710400"},
      {{-1, 4}, FLOAT_32,
       "invalid_argument: memory sizes out of range / 4 memory sizes [-1, 4] of FLOAT_32 give no byte count"},
      {{big, 4}, KESTO_BYTE,
       "invalid_argument: memory sizes out of range / 4 memory sizes [" + std::to_string(big) +
           ", 4] of KESTO_BYTE give no byte count"},
      {{2, 2}, FLOAT_32_16, "exception / 4 cannot determine size"},
  };
  for (const auto& c : cases) {
    // outcome gives either the string of the result or a description of what was thrown, so one
    // table holds both kinds of result.
    EXPECT_EQ(outcome([&] { return std::to_string(RawMemoryMetadata::calc_memory_size(c.sizes, DataTypeEnum(c.type))); }),
              c.bytes);
  }
  // 2*3 elements of SHORT give 12 bytes, so SHORT is 2 bytes wide.
  EXPECT_EQ(metadataOf({2, 3}, SHORT).get_memory_size(), 12);
}

TEST(RawMemory, MetadataHoldsWhatItIsGiven) {
  RawMemoryMetadata m(BHWC, SHORT, BGRA, ZERO_TO_32768, {1, 2, 3, 4}, KestoHash(5, 6, 7, 8), MPS);
  EXPECT_EQ(m.get_order(), BHWC);
  EXPECT_EQ(m.get_type(), SHORT);
  EXPECT_EQ(m.get_color_format(), BGRA);
  EXPECT_EQ(m.get_value_range(), ZERO_TO_32768);
  EXPECT_EQ(m.get_device(), MPS);
  EXPECT_EQ(m.get_memory_sizes(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(m.get_hash(), KestoHash(5, 6, 7, 8));
  m.set_hash(KestoHash(9, 9, 9, 9));
  m.set_memory_sizes({7});
  EXPECT_EQ(m.get_hash(), KestoHash(9, 9, 9, 9));
  // The byte count follows the new sizes: 7 SHORT elements give 14.
  EXPECT_EQ(m.get_memory_size(), 14);
  EXPECT_EQ(RawMemoryMetadata().get_hash(), KestoHash());
  EXPECT_TRUE(RawMemoryMetadata().get_memory_sizes().empty());
}

TEST(RawMemory, ObjectsFromMetadata) {
  float block[4] = {1, 2, 3, 4};
  // Trace level makes the copy path log the lines checked below.
  Logging::logger.setLoggingLevel(Logging::trace);

  // Not copied: the caller's address, whatever the device.
  const RawMemoryObject onMps(block, metadataOf({4}, FLOAT_32, MPS), false);
  EXPECT_EQ(onMps.get_data_ptr(), static_cast<void*>(block));
  EXPECT_FALSE(onMps.has_ownership());
  EXPECT_EQ(onMps.get_hash(), KestoHash(1, 2, 3, 4));

  // With copy requested, MPS memory is logged as the device and then fails; kind "other" means the
  // exception is not one the test names.
  const auto mpsCopy = failureOf([&] { RawMemoryObject(block, metadataOf({4}, FLOAT_32, MPS), true); });
  EXPECT_EQ(mpsCopy.kind, "other");  // std::bad_optional_access
  EXPECT_EQ(leveled(mpsCopy.log),
            (std::vector<std::string>{"0 copy memory xxx...", "0 mem is on MPS", "4 cannot copy from device 2"}));

  // CUDA memory is refused even when nothing would be copied.
  const auto cuda = failureOf([&] { RawMemoryObject(block, metadataOf({4}, FLOAT_32, CUDA), false); });
  EXPECT_EQ(cuda.kind, "exception");
  EXPECT_EQ(leveled(cuda.log), std::vector<std::string>{"4 trying to use cuda memory in non-cuda build"});

  // CaptureLog collects only the lines logged while it lives, so the two failures above are not in
  // it.
  Logging::CaptureLog log;
  const RawMemoryObject owned(block, metadataOf({2, 2}, FLOAT_32), true);
  EXPECT_EQ(leveled(log.lines()),
            (std::vector<std::string>{"0 copy memory xxx...", "0 mem is on CPU", "2 mem copied"}));
  EXPECT_TRUE(owned.has_ownership());
  // The owned copy has its own address and the same bytes.
  EXPECT_NE(owned.get_data_ptr(), static_cast<void*>(block));
  EXPECT_EQ(std::memcmp(owned.get_data_ptr(), block, sizeof block), 0);
  // 2*2 floats of 4 bytes give 16.
  EXPECT_EQ(owned.get_memory_size(), 16);
  EXPECT_EQ(owned.get_meta_data().get_memory_sizes(), (std::vector<int64_t>{2, 2}));
}

TEST(RawMemory, ObjectsFromPartsCopyOnce) {
  int32_t block[6] = {1, 2, 3, 4, 5, 6};
  Logging::logger.setLoggingLevel(Logging::trace);
  Logging::CaptureLog log;
  // With a hash given, this constructor logs no "mem copied" line, unlike the metadata constructor
  // above.
  const RawMemoryObject owned(block, INT_32, L, {2, 3}, HW, ZERO_TO_255, CPU, KestoHash(4, 3, 2, 1), true);
  EXPECT_EQ(leveled(log.lines()), (std::vector<std::string>{"0 copy memory...", "0 mem is on CPU"}));
  // The owned copy does not follow later writes to the caller's block.
  block[0] = 99;
  EXPECT_EQ(static_cast<int32_t*>(owned.get_data_ptr())[0], 1);
  EXPECT_EQ(owned.get_type(), INT_32);
  EXPECT_EQ(owned.get_color_format(), L);
  EXPECT_EQ(owned.get_order(), HW);
  EXPECT_EQ(owned.get_value_range(), ZERO_TO_255);
  EXPECT_EQ(owned.get_device(), CPU);
  EXPECT_EQ(owned.get_hash(), KestoHash(4, 3, 2, 1));

  // A given hash is used as it is.
  const RawMemoryObject referred(block, INT_32, L, {6}, W, ZERO_TO_255, CPU, KestoHash(7, 7, 7, 7), false);
  EXPECT_EQ(referred.get_hash(), KestoHash(7, 7, 7, 7));

  // MPS without a hash fails because a hash can only be computed from CPU memory.
  const auto mps = failureOf([&] { RawMemoryObject(block, INT_32, L, {6}, W, ZERO_TO_255, MPS, std::nullopt, false); });
  EXPECT_EQ(mps.kind, "invalid_argument");
  EXPECT_EQ(leveled(mps.log), std::vector<std::string>{"4 cannot create hash from non-cpu memory"});
  // With a hash given, the copy of MPS memory fails the same way as through the metadata
  // constructor.
  const auto mpsCopy =
      failureOf([&] { RawMemoryObject(block, INT_32, L, {6}, W, ZERO_TO_255, MPS, KestoHash(), true); });
  EXPECT_EQ(mpsCopy.kind, "other");
  EXPECT_EQ(leveled(mpsCopy.log),
            (std::vector<std::string>{"0 copy memory...", "0 mem is on MPS", "4 cannot copy from device 2"}));
  EXPECT_EQ(failureOf([&] { RawMemoryObject(block, INT_32, L, {6}, W, ZERO_TO_255, CUDA, KestoHash(), false); }).kind,
            "exception");
  // A negative size is refused even on CPU with a hash given and no copy.
  EXPECT_EQ(failureOf([&] { RawMemoryObject(block, INT_32, L, {-6}, W, ZERO_TO_255, CPU, KestoHash(), false); }).kind,
            "invalid_argument");
}

// Nothing may read through a null address: every way of building an object
// refuses null data for a non-empty block, and checks its sizes even when it
// copies nothing.
TEST(RawMemory, NullDataAndBadSizesRefusedWhenBuilt) {
  const std::optional<KestoHash> given = KestoHash(7, 7, 7, 7);
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string kind;
  };
  // The size 1 << 20 in the first case shows that null is refused before any byte would be read.
  // The last case has zero bytes, so null data is accepted there.
  const Case cases[] = {
      {"parts, hash, no copy",
       [&] { RawMemoryObject(nullptr, FLOAT_32, RGB, {1 << 20}, W, ZERO_TO_ONE, CPU, given, false); },
       "invalid_argument"},
      {"parts, hash, copy", [&] { RawMemoryObject(nullptr, FLOAT_32, RGB, {4}, W, ZERO_TO_ONE, CPU, given, true); },
       "invalid_argument"},
      {"parts, no hash, no copy",
       [&] { RawMemoryObject(nullptr, FLOAT_32, RGB, {4}, W, ZERO_TO_ONE, CPU, std::nullopt, false); },
       "invalid_argument"},
      {"parts, no hash, copy",
       [&] { RawMemoryObject(nullptr, FLOAT_32, RGB, {4}, W, ZERO_TO_ONE, CPU, std::nullopt, true); },
       "invalid_argument"},
      {"metadata, no copy", [&] { RawMemoryObject(nullptr, metadataOf({2, 2}, FLOAT_32), false); },
       "invalid_argument"},
      {"metadata, copy", [&] { RawMemoryObject(nullptr, metadataOf({2, 2}, FLOAT_32), true); }, "invalid_argument"},
      {"metadata, negative size, no copy",
       [&] {
         // A real block, so the only fault left is the negative size, which is refused though
         // nothing is copied.
         float block[4] = {};
         RawMemoryObject(block, metadataOf({-2, 2}, FLOAT_32), false);
       },
       "invalid_argument"},
      {"empty block without data", [&] { RawMemoryObject(nullptr, metadataOf({0, 2}, FLOAT_32), false); }, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.build).kind, c.kind) << c.name;
  // cases[4] describes 2*2 floats, hence 16 bytes in the message.
  EXPECT_EQ(leveled(failureOf(cases[4].build).log), std::vector<std::string>{"4 memory object of 16 bytes has no data"});

  // Objects without data compare equal only to each other, without reading.
  float block[4] = {1, 2, 3, 4};
  EXPECT_TRUE(RawMemoryObject().is_similar(RawMemoryObject()));
  // Has data but a default description, so it matches neither way against an object without data.
  const RawMemoryObject one(block, RawMemoryMetadata(), false);
  EXPECT_FALSE(RawMemoryObject().is_similar(one));
  EXPECT_FALSE(one.is_similar(RawMemoryObject()));
}

TEST(RawMemory, ComputedHashesCoverBytesAndDescription) {
  uint8_t bytes[24];
  // Gives the 24 bytes distinct values, so a change in any one of them can show in the hash.
  for (int i = 0; i < 24; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const auto hashOf = [&](DataTypeEnum type, std::vector<int64_t> sizes, OrderEnum order, ColorFormatEnum format,
                          ValueRangeEnum range) {
    // No hash is given, so one is computed from the bytes and the description.
    return RawMemoryObject(bytes, type, format, std::move(sizes), order, range, CPU, std::nullopt, false).get_hash();
  };
  // FLOAT_32 {2, 3} covers exactly the 24 bytes, as do INT_32 {2, 3}, SHORT {2, 6} and FLOAT_32
  // {6}. Each variant below therefore hashes the same bytes, and any difference must come from the
  // description.
  const KestoHash base = hashOf(FLOAT_32, {2, 3}, HW, R, ZERO_TO_ONE);
  // The same input gives the same hash each time.
  EXPECT_EQ(hashOf(FLOAT_32, {2, 3}, HW, R, ZERO_TO_ONE), base);
  EXPECT_NE(base, KestoHash());
  const KestoHash others[] = {
      hashOf(FLOAT_32, {3, 2}, HW, R, ZERO_TO_ONE),        hashOf(FLOAT_32, {6}, W, R, ZERO_TO_ONE),
      hashOf(INT_32, {2, 3}, HW, R, ZERO_TO_ONE),          hashOf(SHORT, {2, 6}, HW, R, ZERO_TO_ONE),
      hashOf(FLOAT_32, {2, 3}, CH, R, ZERO_TO_ONE),        hashOf(FLOAT_32, {2, 3}, HW, L, ZERO_TO_ONE),
      hashOf(FLOAT_32, {2, 3}, HW, R, UNKNOWN_VALUE_RANGE),
  };
  for (const auto& h : others) EXPECT_NE(h, base);
  // Flips one bit of the last byte, which lies inside the hashed range.
  bytes[23] ^= 1;
  EXPECT_NE(hashOf(FLOAT_32, {2, 3}, HW, R, ZERO_TO_ONE), base);
}

TEST(RawMemory, CopiesAndMoves) {
  float block[3] = {1, 2, 3};
  const RawMemoryObject borrowed(block, metadataOf({3}, FLOAT_32), false);
  // Copying a borrowing object keeps the caller's address and copies no bytes.
  const RawMemoryObject borrowedCopy(borrowed);
  EXPECT_EQ(borrowedCopy.get_data_ptr(), static_cast<void*>(block));
  EXPECT_FALSE(borrowedCopy.has_ownership());

  RawMemoryObject owned(block, metadataOf({3}, FLOAT_32), true);
  // Copying an owning object duplicates its bytes into new storage and keeps the hash.
  RawMemoryObject ownedCopy(owned);
  EXPECT_TRUE(ownedCopy.has_ownership());
  EXPECT_NE(ownedCopy.get_data_ptr(), owned.get_data_ptr());
  EXPECT_EQ(std::memcmp(ownedCopy.get_data_ptr(), block, sizeof block), 0);
  EXPECT_EQ(ownedCopy.get_hash(), owned.get_hash());

  RawMemoryObject& self = ownedCopy;
  void* before = ownedCopy.get_data_ptr();
  // Self-assignment must keep the existing buffer, not free it and then copy from it.
  ownedCopy = self;
  EXPECT_EQ(ownedCopy.get_data_ptr(), before);
  // Assigning a borrowing object drops the owned buffer and now refers to the caller's block.
  ownedCopy = borrowed;
  EXPECT_EQ(ownedCopy.get_data_ptr(), static_cast<void*>(block));
  EXPECT_FALSE(ownedCopy.has_ownership());

  void* ownedBytes = owned.get_data_ptr();
  // A move hands over the same buffer and leaves the source without an impl.
  RawMemoryObject taken(std::move(owned));
  EXPECT_EQ(taken.get_data_ptr(), ownedBytes);
  EXPECT_EQ(owned.get_impl(), nullptr);
  // A moved-from object can be assigned to again and takes the buffer and its ownership.
  owned = std::move(taken);
  EXPECT_EQ(owned.get_data_ptr(), ownedBytes);
  EXPECT_TRUE(owned.has_ownership());
  owned = borrowed;  // the moved-from object takes a new record
  EXPECT_EQ(owned.get_data_ptr(), static_cast<void*>(block));

  const RawMemoryObject empty;
  // A default object has no data and owns nothing.
  EXPECT_EQ(empty.get_data_ptr(), nullptr);
  EXPECT_FALSE(empty.has_ownership());
}

TEST(RawMemory, Similarity) {
  float a[4] = {1, 2, 3, 4};
  float b[4] = {1, 2, 3, 4};
  const auto obj = [](void* data, DataTypeEnum type, std::vector<int64_t> sizes, ColorFormatEnum format = RGB) {
    return RawMemoryObject(data, RawMemoryMetadata(BCHW, type, format, ZERO_TO_ONE, std::move(sizes), KestoHash(), CPU),
                           false);
  };
  // Similarity needs the same description and the same values, at different addresses.
  EXPECT_TRUE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 2, 2})));
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 2, 2}, BGR)));
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 4, 1})));
  // With a zero dimension there are no values to compare, so the two match.
  EXPECT_TRUE(obj(a, FLOAT_32, {1, 1, 0, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 0, 2})));
  b[3] = 5;
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 2, 2})));
  a[0] = b[0] = std::nanf("");
  b[3] = 4;
  // An object holding NaN is not similar even to itself, so values are compared as numbers rather
  // than as bytes.
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(a, FLOAT_32, {1, 1, 2, 2})));

  // 16 bytes each, enough for one element of every type tried here.
  int64_t wide[2] = {1, -1};
  int64_t wide2[2] = {1, -1};
  for (DataTypeEnum type : {INT_32, SHORT, INT_64, FLOAT_64})
    EXPECT_TRUE(obj(wide, type, {1, 1, 1, 1}).is_similar(obj(wide2, type, {1, 1, 1, 1}))) << dataTypeName(type);
  // These types have no comparison, so is_similar throws instead of answering.
  for (DataTypeEnum type : {KESTO_BYTE, KESTO_BOOL, FLOAT_16}) {
    const auto f = failureOf([&] { obj(wide, type, {1, 1, 1, 1}).is_similar(obj(wide2, type, {1, 1, 1, 1})); });
    EXPECT_EQ(f.kind, "runtime_error") << dataTypeName(type);
    EXPECT_EQ(f.what, "Unknown datatype!");
  }
}

TEST(RawMemory, DeserializedFetcherDescribesButNeverFetches) {
  const RawMemoryMetadata m(HWC, KESTO_BYTE, BGR, ZERO_TO_255, {4, 5, 3}, KestoHash(1, 1, 2, 2), CPU);
  // A fetcher built from stored metadata, with no source to fetch from.
  const auto fetcher = std::make_shared<DeserializedRawMemoryFetcher>(m);
  std::shared_ptr<RawMemoryFetcher> asHostFetcher = fetcher;
  const auto first = asHostFetcher->get_metadata();
  const auto second = asHostFetcher->get_metadata();
  // Each call gives a new metadata object with the same contents.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->get_memory_sizes(), m.get_memory_sizes());
  EXPECT_EQ(second->get_hash(), m.get_hash());
  EXPECT_EQ(asHostFetcher->to_string(), "Not printable.");
  EXPECT_TRUE(asHostFetcher->query_flag());
  EXPECT_EQ(asHostFetcher->query_number(), 0);
  // fetch always throws here.
  const auto f = failureOf([&] { asHostFetcher->fetch(); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_EQ(f.what, "This opp cannot be run after deserialization!");
}

}  // namespace
}  // namespace kesto

#include "platform/memory.h"

namespace kesto::platform {
namespace {

// A large block is copied in parts on several threads: every byte arrives,
// whatever the length and the alignment, and nothing beside the target is
// written.
TEST(BlockCopy, CopiesEveryByteInPartsAndNothingElse) {
  // Lengths lie on either side of 4 MiB and its multiples, together with 0, 1 and 63 bytes.
  // Offsets 0, 1 and 7 vary the alignment of both source and target.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t lengths[] = {0, 1, 63, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1, 8 * kMiB + 13, 33 * kMiB + 3};
  for (std::size_t length : lengths) {
    for (std::size_t offset : {0, 1, 7}) {
      std::vector<unsigned char> from(length + offset);
      // Varied bytes let a part copied to the wrong place be seen.
      for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
      constexpr std::size_t kGuard = 64;
      // 64 guard bytes of 0xA5 on each side show whether anything outside the target was written.
      std::vector<unsigned char> to(length + 2 * kGuard + offset, 0xA5);
      copy_bytes(to.data() + kGuard + offset, from.data() + offset, length);
      EXPECT_TRUE(std::equal(from.begin() + static_cast<std::ptrdiff_t>(offset), from.end(),
                             to.begin() + static_cast<std::ptrdiff_t>(kGuard + offset)))
          << length << " bytes at offset " << offset;
      const auto untouched = [](unsigned char c) { return c == 0xA5; };
      EXPECT_TRUE(std::all_of(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(kGuard + offset), untouched))
          << length << " bytes at offset " << offset;
      EXPECT_TRUE(std::all_of(to.end() - kGuard, to.end(), untouched)) << length << " bytes at offset " << offset;
    }
  }
}

// Freed large blocks come back for the next block of about their size, up to
// a bound in count and bytes; small blocks are plain allocations.
TEST(BlockPool, LargeBlocksAreKeptForReuseWithinBounds) {
  // Starts from an empty pool, so the kept byte counts below are exact.
  release_kept_blocks();
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  void* first = allocate_block(9 * kMiB);
  // Writes the last byte, so the whole block must be usable.
  static_cast<char*>(first)[9 * kMiB - 1] = 1;
  release_block(first);
  EXPECT_EQ(kept_block_bytes(), 10 * kMiB);  // rounded to whole huge pages
  // A request a few bytes larger still reuses the kept 10 MiB block.
  void* again = allocate_block(9 * kMiB + 5);
  EXPECT_EQ(again, first);
  // A reused block leaves the pool.
  EXPECT_EQ(kept_block_bytes(), 0u);
  // Much larger or much smaller requests do not take it.
  release_block(again);
  void* larger = allocate_block(40 * kMiB);
  void* smaller = allocate_block(2 * kMiB);
  EXPECT_NE(larger, first);
  EXPECT_NE(smaller, first);
  release_block(larger);
  release_block(smaller);
  // The pool holds 10 + 40 + 2 MiB: the reused block and the two new ones, all released.
  EXPECT_EQ(kept_block_bytes(), 52 * kMiB);

  // At most kKeptBlocks are kept; the oldest go first.
  std::vector<void*> blocks;
  // Sizes are 100, 102, and so on in whole MiB, and none is close enough to a kept block to reuse
  // it. Once all are released, only the last kKeptBlocks remain; the three earlier blocks and the
  // first two of these are dropped as oldest.
  for (std::size_t i = 0; i < kKeptBlocks + 2; ++i) blocks.push_back(allocate_block((100 + 2 * i) * kMiB));
  for (void* b : blocks) release_block(b);
  std::size_t expected = 0;
  for (std::size_t i = 2; i < kKeptBlocks + 2; ++i) expected += (100 + 2 * i) * kMiB;
  EXPECT_EQ(kept_block_bytes(), expected);
  // A block beyond the byte bound is never kept.
  void* huge = allocate_block(kMaxKeptBytes + kMiB);
  release_block(huge);
  // Only the bound is checked, since the huge block must not be kept.
  EXPECT_LE(kept_block_bytes(), kMaxKeptBytes);

  void* small = allocate_block(100);
  release_block(small);
  // Releasing null is accepted.
  release_block(nullptr);
  release_kept_blocks();
  EXPECT_EQ(kept_block_bytes(), 0u);
}

}  // namespace
}  // namespace kesto::platform

namespace kesto {
namespace {

// A host writes its fetcher against the interface: fetch answers a pair of
// status and memory object.
class HostFetcher final : public RawMemoryFetcher {
 public:
  // Keeps the pixels; metadata and memory are built from them on each call.
  explicit HostFetcher(std::vector<float> pixels) : pixels_(std::move(pixels)) {}
  std::pair<int, std::shared_ptr<RawMemoryObject>> fetch() override {
    // Copies the pixels (true), so the memory object holds its own bytes and lives on after the
    // fetcher.
    return {0, std::make_shared<RawMemoryObject>(pixels_.data(), *get_metadata(), true)};
  }
  std::shared_ptr<RawMemoryMetadata> get_metadata() override {
    // Sizes {1, n} for the n pixels, so the byte count matches the vector.
    return std::make_shared<RawMemoryMetadata>(ml_core::HW, ml_core::FLOAT_32, ml_core::L, ml_core::ZERO_TO_ONE,
                                               std::vector<int64_t>{1, static_cast<int64_t>(pixels_.size())},
                                               ml_core::KestoHash(3, 3, 3, 3), ml_core::CPU);
  }
  std::string to_string() override { return "host pixels"; }
  bool query_flag() override { return false; }
  int query_number() override { return 1; }

 private:
  std::vector<float> pixels_;
};

TEST(RawMemory, HostFetchersAnswerStatusAndMemory) {
  std::shared_ptr<RawMemoryFetcher> fetcher = std::make_shared<HostFetcher>(std::vector<float>{0.5f, 0.25f});
  const auto [status, memory] = fetcher->fetch();
  EXPECT_EQ(status, 0);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(static_cast<const float*>(memory->get_data_ptr())[1], 0.25f);
  // Fixes the return type at compile time, so a host fetcher with another signature would not
  // build.
  static_assert(std::is_same_v<decltype(fetcher->fetch()), std::pair<int, std::shared_ptr<RawMemoryObject>>>);
}

}  // namespace
}  // namespace kesto
