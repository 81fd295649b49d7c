/*
 * Checks the layout helpers against tables: dimension counts, height and width positions and order
 * reduction per order. It also covers reading height, width, channels and batch from a sizes list,
 * converting sizes between orders, channel counts of colour formats, element and block sizes, and
 * model type names. `outcome` turns each call into either its result or its failure text, so
 * successes and refusals compare as strings. Out-of-range enum values are cast from plain ints to
 * check the refusal paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::outcome;
using Sizes = std::vector<int64_t>;

// Formats sizes as "{a, b, c}" so that conversions compare as text; an empty list gives "{}".
std::string show(const Sizes& sizes) {
  std::string s = "{";
  // Only entries after the first get a leading comma.
  for (size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
  return s + "}";
}

const std::string kHeightRefused = "invalid_argument: not implemented in getheight";
const std::string kWidthRefused = "invalid_argument: not implemented in getwidth from sizes and order";

// Failure texts carry the order's name, which is empty for values outside the enum.
std::string dimsRefused(const std::string& name) {
  return "exception / 4 order: " + name + " / 4 not implemented in expected dims";
}
std::string reduceRefused(const std::string& name) {
  return "invalid_argument: not implemented in reduce order / 4 order " + name;
}

TEST(Layout, PerOrderQueries) {
  struct Case {
    int order;
    std::string dims, height, width, reduced;
  };
  // An empty string marks a refused query, which is expected to fail with that query's fixed text.
  const std::string n;  // the query refuses the order with its fixed failure
  const Case cases[] = {
      {BTCHW, "5", "3", "4", "TCHW"},
      {BCHW, "4", "2", "3", "CHW"},
      {CHW, "3", "1", "2", "HW"},
      {HWC, "3", "0", "1", "WC"},
      {BHWC, "4", "1", "2", "HWC"},
      {HW, "2", "0", "1", "W"},
      {W, "1", n, n, "NO_DIMS"},
      {WC, n, n, n, "C"},
      {C, "1", n, n, "NO_DIMS"},
      {BC, "2", n, n, "C"},
      {BWCH, n, n, n, n},
      {BHW, "3", "1", "2", n},
      {BCH, "3", "2", n, "CH"},
      {CH, "2", "1", n, "H"},
      {TBCHW, "5", "3", "4", n},
      {BCWH, "4", n, n, n},
      {BWHC, "4", "2", "1", n},
      {NO_DIMS, n, n, n, n},
      {UNKNOWN_ORDER, n, n, n, "UNKNOWN_ORDER"},
      {BOUNDING_BOX_WITH_DIMS, "2", n, n, n},
      {THWC, n, n, n, n},
      {TCHW, n, "2", "3", "CHW"},
      {H, n, n, n, "NO_DIMS"},
      {BAUDIO_MONO_44100HZ, n, n, n, n},
      {24, n, n, n, n},
      {-1, n, n, n, n},
  };
  for (const auto& c : cases) {
    // Plain ints, including 24 and -1, are cast so that unknown values reach each query's refusal.
    const auto order = static_cast<OrderEnum>(c.order);
    const std::string name = orderName(c.order);
    SCOPED_TRACE(std::to_string(c.order) + " " + name);
    EXPECT_EQ(outcome([&] { return std::to_string(expectedDimsOfOrder(order)); }),
              c.dims.empty() ? dimsRefused(name) : c.dims);
    EXPECT_EQ(outcome([&] { return std::to_string(heightIndexOfOrder(order)); }),
              c.height.empty() ? kHeightRefused : c.height);
    EXPECT_EQ(outcome([&] { return std::to_string(widthIndexOfOrder(order)); }),
              c.width.empty() ? kWidthRefused : c.width);
    // `reduceOrder` returns an optional, and `value()` turns an empty result into a failure as
    // well.
    EXPECT_EQ(outcome([&] { return orderName(reduceOrder(order).value()); }),
              c.reduced.empty() ? reduceRefused(name) : c.reduced);
  }
}

TEST(Layout, OrderNames) {
  EXPECT_EQ(orderName(BTCHW), "BTCHW");
  EXPECT_EQ(orderName(BAUDIO_MONO_44100HZ), "BAUDIO_MONO_44100HZ");
  EXPECT_EQ(orderName(24), "");
  EXPECT_EQ(orderName(-1), "");
}

TEST(Layout, EntriesFromSizes) {
  // Distinct entries show which position was read.
  const Sizes five{2, 3, 5, 7, 11};
  struct Case {
    int order;
    std::string height, width, channels, batch;
  };
  const std::string kChannelsRefused = "invalid_argument: not implemented in channelsfromsizesandorder";
  const std::string kBatchRefused = "invalid_argument: not implemented in batchFromSizesAndOrder";
  // Orders without a batch or channel dimension answer 0 for those queries (CHW batch, HW channels
  // and batch) instead of failing. TBCHW takes its batch from position 1, giving 3.
  const Case cases[] = {
      {BTCHW, "7", "11", "5", "2"},
      {BCHW, "5", "7", "3", "2"},
      {CHW, "3", "5", "2", "0"},
      {HWC, "2", "3", "5", "exception / 4 hwc no batch"},
      {BHWC, "3", "5", "7", "2"},
      {HW, "2", "3", "0", "0"},
      {W, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
      {WC, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
      {C, kHeightRefused, kWidthRefused, "2", "exception / 4 c no batch"},
      {BC, kHeightRefused, kWidthRefused, "3", "2"},
      {BWCH, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
      {BHW, "3", "5", "exception / 4 bhw no channel", "2"},
      {BCH, "5", kWidthRefused, "3", "2"},
      {CH, "3", kWidthRefused, "2", "exception / 4 ch no batch"},
      {TBCHW, "7", "11", "5", "3"},
      {BCWH, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
      {BWHC, "5", "3", "7", "2"},
      {NO_DIMS, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
      {TCHW, "5", "7", "3", kBatchRefused},
      {H, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
      {BAUDIO_MONO_44100HZ, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
      {-3, kHeightRefused, kWidthRefused, kChannelsRefused, kBatchRefused},
  };
  for (const auto& c : cases) {
    const auto order = static_cast<OrderEnum>(c.order);
    SCOPED_TRACE(std::to_string(c.order) + " " + orderName(c.order));
    EXPECT_EQ(outcome([&] { return std::to_string(heightFromSizesAndOrder(five, order)); }), c.height);
    EXPECT_EQ(outcome([&] { return std::to_string(widthFromSizesAndOrder(five, order)); }), c.width);
    EXPECT_EQ(outcome([&] { return std::to_string(channelsFromSizesAndOrder(five, order)); }), c.channels);
    EXPECT_EQ(outcome([&] { return std::to_string(batchFromSizesAndOrder(five, order)); }), c.batch);
  }
}

TEST(Layout, EntriesAreTakenAsTheirLow32Bits) {
  const Sizes sizes{1, 3, 3000000000LL, 5000000000LL};
  // 3000000000 minus 2^32 is -1294967296, and 5000000000 minus 2^32 is 705032704, so each size is
  // read as its low 32 bits in a signed int.
  EXPECT_EQ(heightFromSizesAndOrder(sizes, BCHW), static_cast<int32_t>(3000000000LL & 0xffffffff));
  EXPECT_EQ(heightFromSizesAndOrder(sizes, BCHW), -1294967296);
  EXPECT_EQ(widthFromSizesAndOrder(sizes, BCHW), 705032704);
}

TEST(Layout, ShortSizesListsAreRefused) {
  const std::string kTooShort = "invalid_argument: sizes list too short for its order";
  struct Case {
    const char* what;
    // The case lambdas capture nothing, so they convert to plain function pointers.
    std::string (*call)();
    std::string expected;
  };
  const Case cases[] = {
      {"channels BCHW of 2", [] { return std::to_string(channelsFromSizesAndOrder({1, 3}, BCHW)); },
       kTooShort + " / 4 sizes list of length 2 is too short for order BCHW"},
      {"channels BHWC of 3", [] { return std::to_string(channelsFromSizesAndOrder({1, 8, 8}, BHWC)); },
       kTooShort + " / 4 sizes list of length 3 is too short for order BHWC"},
      {"channels C of 0", [] { return std::to_string(channelsFromSizesAndOrder({}, C)); },
       kTooShort + " / 4 sizes list of length 0 is too short for order C"},
      {"batch TBCHW of 1", [] { return std::to_string(batchFromSizesAndOrder({4}, TBCHW)); },
       kTooShort + " / 4 sizes list of length 1 is too short for order TBCHW"},
      {"batch BCHW of 0", [] { return std::to_string(batchFromSizesAndOrder({}, BCHW)); },
       kTooShort + " / 4 sizes list of length 0 is too short for order BCHW"},
      {"to order BCHW of 3", [] { return show(sizesToOrder({1, 3, 64}, BCHW, HWC)); },
       kTooShort + " / 4 sizes list of length 3 is too short for order BCHW"},
      {"to order C of 0", [] { return show(sizesToOrder({}, C, BC)); },
       kTooShort + " / 4 sizes list of length 0 is too short for order C"},
      // The value-0 answers never look at the list.
      {"channels HW of 0", [] { return std::to_string(channelsFromSizesAndOrder({}, HW)); }, "0"},
      {"batch CHW of 0", [] { return std::to_string(batchFromSizesAndOrder({}, CHW)); }, "0"},
      // Height and width go through the checked element access.
      {"height BCHW of 2", [] { return std::to_string(heightFromSizesAndOrder({1, 3}, BCHW)); },
       "out_of_range: vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)"},
      // An unsupported source order fails before the list is looked at.
      {"to order W", [] { return show(sizesToOrder({}, W, BCHW)); },
       "exception / 4 W / 4 not implemented in sizes to order from"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.what;
}

TEST(Layout, SizesToOrderExamples) {
  struct Case {
    Sizes sizes;
    int from, to;
    std::string expected;
  };
  const Case cases[] = {
      {{2, 3, 64, 48}, BCHW, HWC, "{64, 48, 3}"},
      {{64, 48}, HW, BCHW, "{1, 1, 64, 48}"},
      {{1, 3, 64, 48}, BCHW, BCWH, "{1, 3, 48, 64}"},
      {{2, 5, 3, 8, 9}, BTCHW, TBCHW, "{5, 2, 3, 8, 9}"},
      {{2, 5, 3, 8, 9}, BTCHW, CHW, "{3, 8, 9}"},
      {{2, 3, 8, 9}, BCHW, BWHC, "{2, 9, 8, 3}"},
      {{8, 9, 3}, HWC, BCH, "{1, 3, 8}"},
      {{4, 3}, BC, CH, "{3, 1}"},
      {{3}, C, BTCHW, "{1, 1, 3, 1, 1}"},
      {{2, 3, 8, 9}, BCHW, C, "{3}"},
      {{2, 9, 8, 3}, BWHC, BHW, "{2, 8, 9}"},
      {{2, 3, 9, 8}, BCWH, HW, "{8, 9}"},
      // Failures: the source is checked first, then the target.
      {{}, BWCH, BAUDIO_MONO_44100HZ, "exception / 4 BWCH / 4 not implemented in sizes to order from"},
      {{}, TCHW, BCHW, "exception / 4 TCHW / 4 not implemented in sizes to order from"},
      {{}, 30, BCHW, "exception / 4  / 4 not implemented in sizes to order from"},
      {{1, 3, 8, 8}, BCHW, W, "exception / 4 W / 4 not implemented in sizes to order"},
      {{1, 3, 8, 8}, BCHW, UNKNOWN_ORDER,
       "exception / 4 UNKNOWN_ORDER / 4 not implemented in sizes to order"},
      {{1, 3, 8, 8}, BCHW, -2, "exception / 4  / 4 not implemented in sizes to order"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] {
                return show(sizesToOrder(c.sizes, static_cast<OrderEnum>(c.from), static_cast<OrderEnum>(c.to)));
              }),
              c.expected)
        << show(c.sizes) << " " << orderName(c.from) << " -> " << orderName(c.to);
  }
}

// The conversion positions and the position queries are two tables of the
// same facts; they must agree for every order both know.
TEST(Layout, ConversionAgreesWithPositionQueries) {
  // Only orders that `sizesToOrder` accepts both from and to.
  const OrderEnum convertible[] = {BTCHW, BCHW, CHW, HWC, BHWC, HW, C, BC, BHW, BCH, CH, TBCHW, BCWH, BWHC};
  for (OrderEnum order : convertible) {
    SCOPED_TRACE(orderName(order));
    const int dims = expectedDimsOfOrder(order);
    const Sizes all{2, 3, 5, 7, 11};
    // Takes the first `dims` entries of {2,3,5,7,11}, so each position stays distinct.
    const Sizes sizes(all.begin(), all.begin() + dims);
    EXPECT_EQ(sizesToOrder(sizes, order, order), sizes);
    // A round trip through the five-dimensional BTCHW must return the original list.
    EXPECT_EQ(sizesToOrder(sizesToOrder(sizes, order, BTCHW), BTCHW, order), sizes);
    const Sizes bchw = sizesToOrder(sizes, order, BCHW);
    // Skipped orders have no height answer; their height query refuses.
    if (order != BCWH && order != BC && order != C) {
      EXPECT_EQ(bchw[2], heightFromSizesAndOrder(sizes, order));
    }
    if (order != BCWH && order != BC && order != C && order != BCH && order != CH) {
      EXPECT_EQ(bchw[3], widthFromSizesAndOrder(sizes, order));
    }
    if (order != BCWH && order != BHW) {
      const int channels = channelsFromSizesAndOrder(sizes, order);
      // HW answers 0 channels while the BCHW conversion fills in 1, so 1 is expected there.
      EXPECT_EQ(order == HW ? 1 : channels, bchw[1]);
    }
    // These orders either refuse batch or have no batch to compare.
    if (order != BCWH && order != HWC && order != C && order != CH) {
      const int batch = batchFromSizesAndOrder(sizes, order);
      // CHW and HW answer 0 for batch while conversion fills in 1.
      EXPECT_EQ(order == CHW || order == HW ? 1 : batch, bchw[0]);
    }
  }
}

TEST(Layout, ChannelsOfColorFormat) {
  const std::string kRefused = "exception / 4 can't get number of channels for this format";
  const std::pair<int, std::string> cases[] = {
      {RGB, "3"},   {R, "1"},   {A, "1"}, {ARGB, "4"},  {ARBITRARY_CHANNELS, "1"}, {BGRA, "4"},
      {BGR, "3"},   {LAB, "3"}, {AB, "2"}, {L, "1"},    {XYZ, "3"},                {YCBCR, "3"},
      {Y, "1"},     {BRG, "3"}, {UV, kRefused}, {15, kRefused}, {-1, kRefused},
  };
  // ARBITRARY_CHANNELS counts as 1 channel. UV and out-of-range values are refused.
  for (const auto& [format, expected] : cases) {
    EXPECT_EQ(outcome([&] { return std::to_string(channelsOfColorFormat(static_cast<ColorFormatEnum>(format))); }),
              expected)
        << colorFormatName(format);
  }
}

TEST(Layout, ElementSizes) {
  const std::string kBlockRefused = "exception / 4 block size not known";
  struct Case {
    int type;
    std::string element, block;
  };
  // Block size is known only for FLOAT_32, KESTO_BYTE and SHORT, each equal to its element size.
  // FLOAT_32_16 fails with its own message.
  const Case cases[] = {
      {INT_32, "4", kBlockRefused},
      {FLOAT_32, "4", "4"},
      {KESTO_BYTE, "1", "1"},
      {KESTO_BOOL, "1", kBlockRefused},
      {FLOAT_32_16, "exception / 4 cannot determine size", kBlockRefused},
      {FLOAT_16, "2", kBlockRefused},
      {SHORT, "2", "2"},
      {INT_64, "8", kBlockRefused},
      {FLOAT_64, "8", kBlockRefused},
      {COMPLEX_64, "exception / 4 type 9 / 4 block size error", kBlockRefused},
      {10, "exception / 4 type 10 / 4 block size error", kBlockRefused},
      {-1, "exception / 4 type -1 / 4 block size error", kBlockRefused},
  };
  for (const auto& c : cases) {
    const auto type = static_cast<DataTypeEnum>(c.type);
    EXPECT_EQ(outcome([&] { return std::to_string(elementSize(type)); }), c.element) << c.type;
    EXPECT_EQ(outcome([&] { return std::to_string(blockSizeOfType(type)); }), c.block) << c.type;
  }
}

TEST(Layout, ModelTypeName) {
  EXPECT_EQ(modelTypeName(0), "float");
  EXPECT_EQ(modelTypeName(1), "half");
  ::testing::internal::CaptureStdout();
  const std::string result = outcome([] { return modelTypeName(2); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "t 2\n");
  EXPECT_EQ(result, "exception / 4 model type not known");
}

}  // namespace
}  // namespace kesto::ml_core
