/*
 * Checks the numeric helpers of ml_core with fixed cases and replays: radical-inverse sample
 * offset tables, a clock-seeded integer draw, clamped remapping, a seeded uniform float, side
 * fitting, inclusive ranges and the runs of an IndexRunPlan. Calls that must throw are wrapped in
 * outcome(), which turns either the returned string or the thrown error into one text, so each
 * refusal is pinned to its kind and message. Random results are checked against bounds or by
 * rebuilding the engine and distribution the helper is expected to use.
 */
#include <gtest/gtest.h>

#include <climits>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "failure.h"
#include "ml_core/numeric.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::outcome;
using Runs = std::vector<std::vector<int>>;

// Entries are compared with ==, so these values pin the exact doubles in the table, including
// last-bit differences that the radical-inverse test below tolerates.
TEST(SampleOffsets, KnownEntriesAreBitExact) {
  struct Case {
    int base, index;
    double expected;
  };
  const Case cases[] = {
      {2, 0, 0.5},
      {2, 1, 0.25},
      {2, 2, 0.75},
      {2, 255, 0.001953125},
      {3, 0, 0.3333333333333333},
      {3, 1, 0.6666666666666666},
      {3, 2, 0.11111111111111105},  // the exactly rounded 1/9 is 0.1111111111111111
      {5, 4, 0.040000000000000036},
      {7, 6, 0.020408163265305923},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_offset_table(c.base, c.index), c.expected) << c.base << " " << c.index;
  }
}

// Every entry is the radical inverse of index + 1, up to the last bits.
TEST(SampleOffsets, EntriesAreRadicalInverses) {
  for (int base : {2, 3, 5, 7}) {
    for (int i = 0; i < 256; ++i) {
      double inverse = 0, scale = 1.0 / base;
      // Mirrors the base-b digits of i + 1 behind the point; for base 2 and i = 2, n = 3 adds
      // 1·0.5, then n = 1 adds 1·0.25, giving 0.75, the table's entry.
      for (int n = i + 1; n > 0; n /= base, scale /= base) inverse += (n % base) * scale;
      // A tolerance rather than equality, since some entries differ in the last bits, as the base
      // 3, index 2 case above shows.
      EXPECT_NEAR(sample_offset_table(base, i), inverse, 1e-12) << base << " " << i;
    }
  }
}

TEST(SampleOffsets, OtherBasesAndIndicesOutsideTheTablesAreRefused) {
  // Only bases 2, 3, 5 and 7 have tables; zero, one, composites, 11 and negatives all give the
  // same invalid_argument text.
  for (int base : {0, 1, 4, 6, 11, -2}) {
    EXPECT_EQ(outcome([&] { return std::to_string(sample_offset_table(base, 0)); }),
              "invalid_argument: not implemented")
        << base;
  }
  // Both ends of 0..255 are checked, including the int extremes, and the message names the refused
  // index.
  for (int index : {-1, 256, 257, INT_MAX, INT_MIN}) {
    EXPECT_EQ(outcome([&] { return std::to_string(sample_offset_table(2, index)); }),
              "out_of_range: sample offset index out of range / 4 sample offset index " + std::to_string(index) +
                  " outside 0..255")
        << index;
  }
  // The top index of the largest base is still a valid entry.
  EXPECT_NO_THROW(sample_offset_table(7, 255));
}

TEST(RandomIntTimeSeeded, DrawsFromOneToTheUpperBound) {
  // The first argument is no lower bound: every draw lies in [1, upper].
  struct Case {
    int ignored, upper;
  };
  // Negative, zero and larger first arguments do not move the range; draws stay in [1, upper].
  const Case cases[] = {{10, 317}, {10, 10}, {10, 1}, {-3, 2}, {1, 2}, {0, 3}};
  for (const auto& c : cases) {
    std::set<int> seen;
    for (int i = 0; i < 400; ++i) {
      const int value = random_int_time_seeded(c.ignored, c.upper);
      ASSERT_GE(value, 1) << c.ignored << ", " << c.upper;
      ASSERT_LE(value, c.upper) << c.ignored << ", " << c.upper;
      seen.insert(value);
    }
    // Only for upper bounds 1 to 3 are 400 draws enough to see every value with near certainty, so
    // only there is completeness checked.
    if (c.upper <= 3 && c.upper >= 1) {
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.upper)) << c.upper;
    }
  }
  EXPECT_EQ(random_int_time_seeded(10, 1), 1);
}

TEST(RandomIntTimeSeeded, SeedIsClockMicrosecondsTimesThousand) {
  using namespace std::chrono;
  const auto now = [] { return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(); };
  const auto before = now();
  const int value = random_int_time_seeded(1, 1000000000);
  const auto after = now();
  std::set<int> possible;
  // Replays every microsecond the call could have read: the seed is that count times 1000, cut to
  // 32 bits, fed to mt19937 and a uniform 1..upper distribution, so the real draw must be one of
  // these first outputs.
  for (auto t = before; t <= after; ++t) {
    std::mt19937 engine(static_cast<uint32_t>(static_cast<uint64_t>(t) * 1000u));
    possible.insert(std::uniform_int_distribution<int>(1, 1000000000)(engine));
  }
  EXPECT_EQ(possible.count(value), 1u);
}

TEST(RandomIntTimeSeeded, UpperBoundBelowOneIsRefused) {
  // An empty range 1..upper is refused before any draw, and the message repeats the range as
  // given.
  EXPECT_EQ(outcome([] { return std::to_string(random_int_time_seeded(1, 0)); }),
            "invalid_argument: upper bound below 1 / 4 random range 1..0 is empty");
  EXPECT_EQ(outcome([] { return std::to_string(random_int_time_seeded(-5, -1)); }),
            "invalid_argument: upper bound below 1 / 4 random range 1..-1 is empty");
}

TEST(RemapClamped, Cases) {
  struct Case {
    double in_low, in_high, out_low, out_high, value, expected;
  };
  // 2.5 of 0..10 maps to 0.25 of 0..1; with the input range reversed to 10..0 it maps to (2.5 −
  // 10) / (0 − 10) = 0.75. In the last case the unclamped result would be 5 + 0.5 · (1 − 5) = 3,
  // yet 5 is expected.
  const Case cases[] = {
      {0, 10, 0, 1, 15, 1},       {0, 10, 0, 1, -5, 0},      {0, 10, 100, 200, 5, 150},
      {0, 10, 0, 1, 2.5, 0.25},   {10, 0, 0, 1, 2.5, 0.75},  // a falling input range
      {0, 10, 5, 1, 5, 5},        // out_low above out_high: the lower limit wins
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(remap_clamped(c.in_low, c.in_high, c.out_low, c.out_high, c.value), c.expected)
        << c.in_low << " " << c.in_high << " " << c.out_low << " " << c.out_high << " " << c.value;
  }
}

TEST(UniformFromSeed, FirstDrawFromTwoEngineOutputs) {
  for (uint32_t seed : {0u, 1u, 5489u, 0xffffffffu}) {
    std::mt19937 engine(seed);
    const double first = engine();
    const double second = engine();
    // The expected value puts the first mt19937 output in the low half and the second in the high
    // half of a 64-bit fraction, divides by 2^64 and narrows to float.
    const double expected = (first + second * 4294967296.0) / 18446744073709551616.0;
    EXPECT_EQ(uniform_from_seed(seed), static_cast<float>(expected)) << seed;
  }
  EXPECT_EQ(uniform_from_seed(7), uniform_from_seed(7));
  EXPECT_NE(uniform_from_seed(7), uniform_from_seed(8));
}

TEST(FitSides, Cases) {
  struct Case {
    const char* what;
    void (*fit)(int, int, int, int, int*, int*);
    int width, height, target, multiple;
    int new_width, new_height;
  };
  // 1920 × 1080 fitted so 1080 becomes 512 gives 1920 · 512 / 1080 ≈ 910.2: 910 with multiple 1,
  // 904 with multiple 8, so rounding goes down. The target side is rounded too: 100 becomes 64
  // with multiple 64 and 98 with multiple 7. A multiple of −8 acts as 8.
  const Case cases[] = {
      {"short landscape", fit_short_side, 1920, 1080, 512, 8, 904, 512},
      {"long landscape", fit_long_side, 1920, 1080, 512, 8, 512, 288},
      {"short portrait", fit_short_side, 1080, 1920, 512, 8, 512, 904},
      {"long portrait", fit_long_side, 1080, 1920, 512, 8, 288, 512},
      {"short unrounded", fit_short_side, 1920, 1080, 512, 1, 910, 512},
      {"short square", fit_short_side, 300, 300, 100, 64, 64, 64},
      {"long square", fit_long_side, 300, 300, 100, 7, 98, 98},
      {"short negative multiple", fit_short_side, 1920, 1080, 512, -8, 904, 512},
  };
  for (const auto& c : cases) {
    int width = -1, height = -1;
    c.fit(c.width, c.height, c.target, c.multiple, &width, &height);
    EXPECT_EQ(width, c.new_width) << c.what;
    EXPECT_EQ(height, c.new_height) << c.what;
  }
}

TEST(FitSides, ZeroSidesAndZeroMultiple) {
  struct Case {
    void (*fit)(int, int, int, int, int*, int*);
    int width, height, multiple;
    std::string result, error_output;
  };
  // A zero side prints to stderr and leaves both outputs at −1; a zero multiple or negative side
  // throws. INT_MAX × 1 on the short side would need a width of 2147483647 · 512 = 1099511627264,
  // beyond int, so it is refused, while 1 × INT_MAX on the long side scales the width to 0.
  const Case cases[] = {
      {fit_short_side, 0, 1080, 8, "-1 -1", "Invalid original dimensions!\n"},
      {fit_long_side, 1920, 0, 8, "-1 -1", "Invalid original dimensions!\n"},
      {fit_short_side, 1920, 1080, 0, "invalid_argument: multiple must not be 0 / 4 multiple must not be 0", ""},
      {fit_long_side, 1920, 1080, 0, "invalid_argument: multiple must not be 0 / 4 multiple must not be 0", ""},
      // Negative sides and results beyond int are refused, not overflowed.
      {fit_short_side, -1920, 1080, 8,
       "invalid_argument: negative side / 4 sides -1920 x 1080 and target 512 must not be negative", ""},
      {fit_long_side, 1920, -1080, 8,
       "invalid_argument: negative side / 4 sides 1920 x -1080 and target 512 must not be negative", ""},
      {fit_short_side, INT_MAX, 1, 8, "out_of_range: fitted size out of range / 4 fitted side 1099511627264 out of range",
       ""},
      {fit_long_side, 1, INT_MAX, 8, "0 512", ""},
  };
  for (const auto& c : cases) {
    int width = -1, height = -1;
    ::testing::internal::CaptureStderr();
    // Outputs start at −1 so an untouched result shows; a throw replaces the text with the
    // exception's kind and message.
    const std::string result = outcome([&] {
      c.fit(c.width, c.height, 512, c.multiple, &width, &height);
      return std::to_string(width) + " " + std::to_string(height);
    });
    // Stderr is captured for every case, so a case meant to stay quiet fails if anything is
    // printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_output);
    EXPECT_EQ(result, c.result);
  }
}

TEST(InclusiveRange, Cases) {
  struct Case {
    int from, to;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {3, 0, {3, 2, 1, 0}}, {2, 2, {2}}, {0, 3, {0, 1, 2, 3}}, {-1, 1, {-1, 0, 1}},
      {2147483646, 2147483647, {2147483646, 2147483647}},
  };
  // A falling range counts down, and a range ending at INT_MAX stops there without the counter
  // wrapping.
  for (const auto& c : cases) EXPECT_EQ(inclusive_range(c.from, c.to), c.expected) << c.from << " " << c.to;
}

TEST(IndexRunPlan, Runs) {
  struct Case {
    int count, start, step;
    Runs forward, backward;
  };
  // Forward runs start at start, start + step, and so on while below count, each holding the
  // indices up to the next start, cut at count − 1, so neighbours share an endpoint: 10, 4, 3
  // gives starts 4 and 7, hence {4..7} and {7, 8, 9}. Backward runs mirror this down to 0; a start
  // past the end begins them at count − 1, and a start of 0 gives none.
  const Case cases[] = {
      {10, 4, 3, {{4, 5, 6, 7}, {7, 8, 9}}, {{4, 3, 2, 1}, {1, 0}}},
      {10, 0, 3, {{0, 1, 2, 3}, {3, 4, 5, 6}, {6, 7, 8, 9}, {9}}, {}},
      {10, 15, 3, {}, {{9, 8, 7, 6}, {6, 5, 4, 3}, {3, 2, 1, 0}, {0}}},
      {10, 9, 3, {{9}}, {{9, 8, 7, 6}, {6, 5, 4, 3}, {3, 2, 1, 0}, {0}}},
      {5, 2, 10, {{2, 3, 4}}, {{2, 1, 0}}},
      {3, 1, 1, {{1, 2}, {2}}, {{1, 0}, {0}}},
      // A negative start counts from 0 and stays inside the indices.
      {10, -5, 3, {{0, 1, 2, 3}, {3, 4, 5, 6}, {6, 7, 8, 9}, {9}}, {}},
      {1, 0, 2, {{0}}, {}},
      {0, 0, 1, {}, {}},
      {-4, 2, 1, {}, {}},
      // Bounds beyond the int range do not wrap.
      {4, 2, 2147483647, {{2, 3}}, {{2, 1, 0}}},
  };
  for (const auto& c : cases) {
    const IndexRunPlan plan(c.count, c.start, c.step);
    EXPECT_EQ(plan.get_forward_runs(), c.forward) << c.count << " " << c.start << " " << c.step;
    EXPECT_EQ(plan.get_backward_runs(), c.backward) << c.count << " " << c.start << " " << c.step;
    // The combined list puts every backward run before the forward runs.
    Runs all = c.backward;
    all.insert(all.end(), c.forward.begin(), c.forward.end());
    EXPECT_EQ(plan.get_all_runs(), all) << c.count << " " << c.start << " " << c.step;
  }
}

TEST(IndexRunPlan, StepBelowOneIsRefused) {
  // Zero, negative and INT_MIN steps all fail in the constructor, so no plan is built.
  for (int step : {0, -1, -2147483647 - 1}) {
    EXPECT_EQ(outcome([&] {
                IndexRunPlan plan(10, 4, step);
                return std::string("built");
              }),
              "invalid_argument: index run step must be at least 1 / 4 index run step " + std::to_string(step) +
                  " is below 1");
  }
}

TEST(IndexRunPlan, Printout) {
  const IndexRunPlan plan(10, 4, 3);
  std::ostringstream out;
  out << plan;
  // Each index is followed by a space, one run per line, under forward: and backward: headings;
  // the fmt formatter must give identical text.
  const std::string expected = "forward:\n4 5 6 7 \n7 8 9 \nbackward:\n4 3 2 1 \n1 0 \n";
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(fmt::format("{}", plan), expected);

  std::ostringstream empty;
  empty << IndexRunPlan(0, 0, 1);
  EXPECT_EQ(empty.str(), "forward:\nbackward:\n");
}

}  // namespace
}  // namespace kesto::ml_core
