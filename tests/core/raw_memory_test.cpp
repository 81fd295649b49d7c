#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "ml_core/raw_memory.h"

namespace kesto {
namespace {

using namespace ml_core;
using kesto::testing::failureOf;
using kesto::testing::leveled;
using kesto::testing::outcome;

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
  const int64_t big = std::numeric_limits<int64_t>::max() / 2;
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
    EXPECT_EQ(outcome([&] { return std::to_string(RawMemoryMetadata::calc_memory_size(c.sizes, DataTypeEnum(c.type))); }),
              c.bytes);
  }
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
  EXPECT_EQ(m.get_memory_size(), 14);
  EXPECT_EQ(RawMemoryMetadata().get_hash(), KestoHash());
  EXPECT_TRUE(RawMemoryMetadata().get_memory_sizes().empty());
}

TEST(RawMemory, ObjectsFromMetadata) {
  float block[4] = {1, 2, 3, 4};
  Logging::logger.setLoggingLevel(Logging::trace);

  // Not copied: the caller's address, whatever the device.
  const RawMemoryObject onMps(block, metadataOf({4}, FLOAT_32, MPS), false);
  EXPECT_EQ(onMps.get_data_ptr(), static_cast<void*>(block));
  EXPECT_FALSE(onMps.has_ownership());
  EXPECT_EQ(onMps.get_hash(), KestoHash(1, 2, 3, 4));

  const auto mpsCopy = failureOf([&] { RawMemoryObject(block, metadataOf({4}, FLOAT_32, MPS), true); });
  EXPECT_EQ(mpsCopy.kind, "other");  // std::bad_optional_access
  EXPECT_EQ(leveled(mpsCopy.log),
            (std::vector<std::string>{"0 copy memory xxx...", "0 mem is on MPS", "4 cannot copy from device 2"}));

  const auto cuda = failureOf([&] { RawMemoryObject(block, metadataOf({4}, FLOAT_32, CUDA), false); });
  EXPECT_EQ(cuda.kind, "exception");
  EXPECT_EQ(leveled(cuda.log), std::vector<std::string>{"4 trying to use cuda memory in non-cuda build"});

  Logging::CaptureLog log;
  const RawMemoryObject owned(block, metadataOf({2, 2}, FLOAT_32), true);
  EXPECT_EQ(leveled(log.lines()),
            (std::vector<std::string>{"0 copy memory xxx...", "0 mem is on CPU", "2 mem copied"}));
  EXPECT_TRUE(owned.has_ownership());
  EXPECT_NE(owned.get_data_ptr(), static_cast<void*>(block));
  EXPECT_EQ(std::memcmp(owned.get_data_ptr(), block, sizeof block), 0);
  EXPECT_EQ(owned.get_memory_size(), 16);
  EXPECT_EQ(owned.get_meta_data().get_memory_sizes(), (std::vector<int64_t>{2, 2}));
}

TEST(RawMemory, ObjectsFromPartsCopyOnce) {
  int32_t block[6] = {1, 2, 3, 4, 5, 6};
  Logging::logger.setLoggingLevel(Logging::trace);
  Logging::CaptureLog log;
  const RawMemoryObject owned(block, INT_32, L, {2, 3}, HW, ZERO_TO_255, CPU, KestoHash(4, 3, 2, 1), true);
  EXPECT_EQ(leveled(log.lines()), (std::vector<std::string>{"0 copy memory...", "0 mem is on CPU"}));
  block[0] = 99;
  EXPECT_EQ(static_cast<int32_t*>(owned.get_data_ptr())[0], 1);
  EXPECT_EQ(owned.get_type(), INT_32);
  EXPECT_EQ(owned.get_color_format(), L);
  EXPECT_EQ(owned.get_order(), HW);
  EXPECT_EQ(owned.get_value_range(), ZERO_TO_255);
  EXPECT_EQ(owned.get_device(), CPU);
  EXPECT_EQ(owned.get_hash(), KestoHash(4, 3, 2, 1));

  // A given hash is used as it is: the bytes are not read for it.
  const RawMemoryObject unread(nullptr, FLOAT_32, RGB, {1 << 20}, W, ZERO_TO_ONE, CPU, KestoHash(7, 7, 7, 7), false);
  EXPECT_EQ(unread.get_hash(), KestoHash(7, 7, 7, 7));

  const auto mps = failureOf([&] { RawMemoryObject(block, INT_32, L, {6}, W, ZERO_TO_255, MPS, std::nullopt, false); });
  EXPECT_EQ(mps.kind, "invalid_argument");
  EXPECT_EQ(leveled(mps.log), std::vector<std::string>{"4 cannot create hash from non-cpu memory"});
  const auto mpsCopy =
      failureOf([&] { RawMemoryObject(block, INT_32, L, {6}, W, ZERO_TO_255, MPS, KestoHash(), true); });
  EXPECT_EQ(mpsCopy.kind, "other");
  EXPECT_EQ(leveled(mpsCopy.log),
            (std::vector<std::string>{"0 copy memory...", "0 mem is on MPS", "4 cannot copy from device 2"}));
  EXPECT_EQ(failureOf([&] { RawMemoryObject(block, INT_32, L, {6}, W, ZERO_TO_255, CUDA, KestoHash(), false); }).kind,
            "exception");
  EXPECT_EQ(failureOf([&] { RawMemoryObject(block, INT_32, L, {-6}, W, ZERO_TO_255, CPU, KestoHash(), false); }).kind,
            "invalid_argument");
}

TEST(RawMemory, ComputedHashesCoverBytesAndDescription) {
  uint8_t bytes[24];
  for (int i = 0; i < 24; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const auto hashOf = [&](DataTypeEnum type, std::vector<int64_t> sizes, OrderEnum order, ColorFormatEnum format,
                          ValueRangeEnum range) {
    return RawMemoryObject(bytes, type, format, std::move(sizes), order, range, CPU, std::nullopt, false).get_hash();
  };
  const KestoHash base = hashOf(FLOAT_32, {2, 3}, HW, R, ZERO_TO_ONE);
  EXPECT_EQ(hashOf(FLOAT_32, {2, 3}, HW, R, ZERO_TO_ONE), base);
  EXPECT_NE(base, KestoHash());
  const KestoHash others[] = {
      hashOf(FLOAT_32, {3, 2}, HW, R, ZERO_TO_ONE),        hashOf(FLOAT_32, {6}, W, R, ZERO_TO_ONE),
      hashOf(INT_32, {2, 3}, HW, R, ZERO_TO_ONE),          hashOf(SHORT, {2, 6}, HW, R, ZERO_TO_ONE),
      hashOf(FLOAT_32, {2, 3}, CH, R, ZERO_TO_ONE),        hashOf(FLOAT_32, {2, 3}, HW, L, ZERO_TO_ONE),
      hashOf(FLOAT_32, {2, 3}, HW, R, UNKNOWN_VALUE_RANGE),
  };
  for (const auto& h : others) EXPECT_NE(h, base);
  bytes[23] ^= 1;
  EXPECT_NE(hashOf(FLOAT_32, {2, 3}, HW, R, ZERO_TO_ONE), base);
}

TEST(RawMemory, CopiesAndMoves) {
  float block[3] = {1, 2, 3};
  const RawMemoryObject borrowed(block, metadataOf({3}, FLOAT_32), false);
  const RawMemoryObject borrowedCopy(borrowed);
  EXPECT_EQ(borrowedCopy.get_data_ptr(), static_cast<void*>(block));
  EXPECT_FALSE(borrowedCopy.has_ownership());

  RawMemoryObject owned(block, metadataOf({3}, FLOAT_32), true);
  RawMemoryObject ownedCopy(owned);
  EXPECT_TRUE(ownedCopy.has_ownership());
  EXPECT_NE(ownedCopy.get_data_ptr(), owned.get_data_ptr());
  EXPECT_EQ(std::memcmp(ownedCopy.get_data_ptr(), block, sizeof block), 0);
  EXPECT_EQ(ownedCopy.get_hash(), owned.get_hash());

  RawMemoryObject& self = ownedCopy;
  void* before = ownedCopy.get_data_ptr();
  ownedCopy = self;
  EXPECT_EQ(ownedCopy.get_data_ptr(), before);
  ownedCopy = borrowed;
  EXPECT_EQ(ownedCopy.get_data_ptr(), static_cast<void*>(block));
  EXPECT_FALSE(ownedCopy.has_ownership());

  void* ownedBytes = owned.get_data_ptr();
  RawMemoryObject taken(std::move(owned));
  EXPECT_EQ(taken.get_data_ptr(), ownedBytes);
  EXPECT_EQ(owned.get_impl(), nullptr);
  owned = std::move(taken);
  EXPECT_EQ(owned.get_data_ptr(), ownedBytes);
  EXPECT_TRUE(owned.has_ownership());
  owned = borrowed;  // the moved-from object takes a new record
  EXPECT_EQ(owned.get_data_ptr(), static_cast<void*>(block));

  const RawMemoryObject empty;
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
  EXPECT_TRUE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 2, 2})));
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 2, 2}, BGR)));
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 4, 1})));
  EXPECT_TRUE(obj(a, FLOAT_32, {1, 1, 0, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 0, 2})));
  b[3] = 5;
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(b, FLOAT_32, {1, 1, 2, 2})));
  a[0] = b[0] = std::nanf("");
  b[3] = 4;
  EXPECT_FALSE(obj(a, FLOAT_32, {1, 1, 2, 2}).is_similar(obj(a, FLOAT_32, {1, 1, 2, 2})));

  int64_t wide[2] = {1, -1};
  int64_t wide2[2] = {1, -1};
  for (DataTypeEnum type : {INT_32, SHORT, INT_64, FLOAT_64})
    EXPECT_TRUE(obj(wide, type, {1, 1, 1, 1}).is_similar(obj(wide2, type, {1, 1, 1, 1}))) << dataTypeName(type);
  for (DataTypeEnum type : {KESTO_BYTE, KESTO_BOOL, FLOAT_16}) {
    const auto f = failureOf([&] { obj(wide, type, {1, 1, 1, 1}).is_similar(obj(wide2, type, {1, 1, 1, 1})); });
    EXPECT_EQ(f.kind, "runtime_error") << dataTypeName(type);
    EXPECT_EQ(f.what, "Unknown datatype!");
  }
}

TEST(RawMemory, DeserializedFetcherDescribesButNeverFetches) {
  const RawMemoryMetadata m(HWC, KESTO_BYTE, BGR, ZERO_TO_255, {4, 5, 3}, KestoHash(1, 1, 2, 2), CPU);
  const auto fetcher = std::make_shared<DeserializedRawMemoryFetcher>(m);
  std::shared_ptr<RawMemoryFetcher> asHostFetcher = fetcher;
  const auto first = asHostFetcher->get_metadata();
  const auto second = asHostFetcher->get_metadata();
  EXPECT_NE(first, second);
  EXPECT_EQ(first->get_memory_sizes(), m.get_memory_sizes());
  EXPECT_EQ(second->get_hash(), m.get_hash());
  EXPECT_EQ(asHostFetcher->to_string(), "Not printable.");
  EXPECT_TRUE(asHostFetcher->query_flag());
  EXPECT_EQ(asHostFetcher->query_number(), 0);
  const auto f = failureOf([&] { asHostFetcher->fetch(); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_EQ(f.what, "This opp cannot be run after deserialization!");
}

}  // namespace
}  // namespace kesto
