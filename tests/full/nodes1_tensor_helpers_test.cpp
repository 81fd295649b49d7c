// Tensor creation, element-wise and compositing helpers, each checked against
// the same computation done directly with the tensor library.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "failure.h"
#include "image/full/compositing.h"
#include "image/full/elementwise.h"
#include "image/full/tensor_creation.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"
#include "platform/mps.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::failureOf;
using kesto::testing::outcome;

// Like tags_of in the node runs test, but it ends with the device name, so each expected string
// here also fixes the device.
std::string tagsOf(const KestoTensor& t) {
  return orderName(t.order) + " " + colorFormatName(t.color_format) + " " + valueRangeName(t.value_range) + " " +
         dataTypeName(t.get_type()) + " " + deviceName(t.get_device());
}

// Same element type, sizes and values (NaN equal to NaN).
::testing::AssertionResult sameTensor(const at::Tensor& actual, const at::Tensor& expected) {
  // Type, then sizes, then values, so that a mismatch of type or shape is reported without a dump
  // of values.
  if (actual.scalar_type() != expected.scalar_type())
    return ::testing::AssertionFailure() << "type " << actual.scalar_type() << " vs " << expected.scalar_type();
  if (actual.sizes() != expected.sizes())
    return ::testing::AssertionFailure() << "sizes " << actual.sizes() << " vs " << expected.sizes();
  // Floating types pass within 1e-6 absolute and relative tolerance, with NaN matching NaN.
  // Integer, byte and bool tensors must be equal.
  const bool equal = at::isFloatingType(actual.scalar_type())
                         ? at::allclose(actual, expected, 1e-6, 1e-6, /*equal_nan=*/true)
                         : at::equal(actual, expected);
  if (!equal) return ::testing::AssertionFailure() << actual << "\nvs\n" << expected;
  return ::testing::AssertionSuccess();
}

// ---- creation ----

TEST(TensorCreation, OnesAndZerosMatchTheLibraryAndCarryTheirTags) {
  struct Case {
    std::vector<int64_t> sizes;
    OrderEnum order;
    DataTypeEnum type;
    ColorFormatEnum color;
  };
  // The cases cover an empty [0, 5] size, UNKNOWN_ORDER, bytes, shorts and bools. Each carries a
  // colour tag that must pass through unchanged.
  const Case cases[] = {
      {{2, 3}, HW, FLOAT_32, R},          {{1, 3, 4, 4}, BCHW, INT_32, RGB}, {{0, 5}, HW, FLOAT_32, R},
      {{1, 2, 2}, CHW, KESTO_BYTE, LAB},  {{4}, C, INT_64, ARBITRARY_CHANNELS}, {{2, 2}, HW, SHORT, L},
      {{3}, UNKNOWN_ORDER, FLOAT_64, A},  {{1, 1}, BC, KESTO_BOOL, ARBITRARY_CHANNELS},
  };
  for (const auto& c : cases) {
    // Maps the engine's type enum to the library's scalar type for building the reference tensors.
    const auto scalar = toTorchScalarType(c.type);
    // Each case is made for both CPU and CUDA. The expected tags end in CPU either way, so a CUDA
    // request is expected to produce a CPU tensor.
    for (DeviceEnum device : {CPU, CUDA}) {
      const KestoTensor ones = onesTensor(c.sizes, c.order, device, c.type, c.color);
      const KestoTensor zeros = zerosTensor(c.sizes, c.order, device, c.type, c.color);
      EXPECT_TRUE(sameTensor(ones.tensor, at::ones(c.sizes, scalar))) << dataTypeName(c.type);
      EXPECT_TRUE(sameTensor(zeros.tensor, at::zeros(c.sizes, scalar))) << dataTypeName(c.type);
      // The factories tag ZERO_TO_ONE whatever the element type, including for bytes and bools.
      const std::string tags =
          orderName(c.order) + " " + colorFormatName(c.color) + " ZERO_TO_ONE " + dataTypeName(c.type) + " CPU";
      EXPECT_EQ(tagsOf(ones), tags);
      EXPECT_EQ(tagsOf(zeros), tags);
      // Factory tensors are not expected to track gradients.
      EXPECT_FALSE(ones.tensor.requires_grad());
    }
  }
}

TEST(TensorCreation, RefusalsOfTheFactories) {
  using Make = std::function<KestoTensor()>;
  // Each expected string gives the failure kind followed by the logged line as level and text.
  // DataTypeEnum(10) is an enum value made from a raw integer and is refused like FLOAT_32_16. The
  // last two cases pass sizes of rank 2 for the orders BCHW and C, whose ranks differ.
  const std::pair<Make, std::string> cases[] = {
      {[] { return onesTensor({-1, 5}, HW, CPU, FLOAT_32, R); }, "exception / 4 size cannot be negative"},
      {[] { return zerosTensor({2, -3}, HW, CPU, FLOAT_32, R); }, "exception / 4 size cannot be negative"},
      {[] { return randTensor({-2}, C, CPU, FLOAT_32, R, 1); }, "exception / 4 size cannot be negative"},
      {[] { return onesTensor({2}, C, CPU, FLOAT_32_16, R); }, "exception / 4 target type not implemented"},
      {[] { return zerosTensor({2}, C, CPU, DataTypeEnum(10), R); }, "exception / 4 target type not implemented"},
      {[] { return arangeTensor(0, 3, CPU, FLOAT_32_16); }, "exception / 4 target type not implemented"},
      {[] { return onesTensor({2, 3}, BCHW, CPU, FLOAT_32, R); },
       "exception / 4 sizes [2, 3] don't match order BCHW"},
      {[] { return randTensor({2, 3}, C, CPU, FLOAT_32, R, 4); }, "exception / 4 sizes [2, 3] don't match order C"},
  };
  // Each result is turned into its tags, so an unexpected success would appear as a tag string
  // instead of the failure text.
  for (const auto& [make, expected] : cases) EXPECT_EQ(outcome([&] { return tagsOf(make()); }), expected);
  EXPECT_EQ(outcome([] {
              // A zero size passes and only the negative entry is refused, as the second call with
              // {3, 0} shows.
              checkNonNegativeSizes({3, 0, -1});
              return std::string("passed");
            }),
            "exception / 4 size cannot be negative");
  EXPECT_EQ(outcome([] {
              checkNonNegativeSizes({3, 0});
              return std::string("passed");
            }),
            "passed");
  // The tensor library refuses a range running backwards; nothing of ours comes first.
  EXPECT_EQ(failureOf([] { arangeTensor(7, 2, CPU, INT_64); }).kind, "other");
}

TEST(TensorCreation, RandomTensorsDependOnTheSeedAlone) {
  const std::vector<int64_t> sizes = {1, 3, 5, 5};
  // The process-wide generator is neither read nor reseeded.
  at::manual_seed(11);
  // Seeds the process-wide generator and records its first eight values, then reseeds it before
  // randTensor runs.
  const at::Tensor globalFirst = at::rand({8});
  at::manual_seed(11);
  const KestoTensor a = randTensor(sizes, BCHW, CPU, FLOAT_32, RGB, 42);
  // Drawing again yields the recorded values, so randTensor neither consumed nor reseeded the
  // global generator.
  EXPECT_TRUE(at::equal(at::rand({8}), globalFirst));

  // Advancing the global generator by 64 draws must not change what randTensor gives for seed 42.
  const at::Tensor other = at::rand({64});  // moves the global generator on
  const KestoTensor b = randTensor(sizes, BCHW, CPU, FLOAT_32, RGB, 42);
  EXPECT_TRUE(at::equal(a.tensor, b.tensor));
  // A different seed must give different values.
  EXPECT_FALSE(at::equal(a.tensor, randTensor(sizes, BCHW, CPU, FLOAT_32, RGB, 43).tensor));
  // A negative seed is accepted and repeats like any other.
  EXPECT_TRUE(at::equal(randTensor(sizes, BCHW, CPU, FLOAT_32, RGB, -7).tensor,
                        randTensor(sizes, BCHW, CPU, FLOAT_32, RGB, -7).tensor));
  EXPECT_EQ(tagsOf(a), "BCHW RGB ZERO_TO_ONE FLOAT_32 CPU");
  // Values lie in [0, 1) and have a standard deviation above 0.1.
  EXPECT_GE(a.tensor.min().item<float>(), 0.0f);
  EXPECT_LT(a.tensor.max().item<float>(), 1.0f);
  EXPECT_GT(a.tensor.std().item<float>(), 0.1f) << "values are spread, not constant";

  // A CUDA request yields CPU tags and the same values as a CPU request with the same seed.
  const KestoTensor d = randTensor({2, 4}, HW, CUDA, FLOAT_64, L, 5);
  EXPECT_EQ(tagsOf(d), "HW L ZERO_TO_ONE FLOAT_64 CPU");
  EXPECT_TRUE(at::equal(d.tensor, randTensor({2, 4}, HW, CPU, FLOAT_64, L, 5).tensor));
  (void)other;
}

TEST(TensorCreation, RandomTensorsOnTheMetalDeviceRepeat) {
  // The test is skipped where no Metal device exists.
  if (!platform::mps::is_available()) GTEST_SKIP() << "no Metal device";
  const KestoTensor a = randTensor({2, 3}, HW, MPS, FLOAT_32, R, 9);
  const KestoTensor b = randTensor({2, 3}, HW, MPS, FLOAT_32, R, 9);
  EXPECT_EQ(a.get_device(), MPS);
  // Both tensors are copied to the CPU for the equality check.
  EXPECT_TRUE(at::equal(a.tensor.cpu(), b.tensor.cpu()));
}

TEST(TensorCreation, ScalarAndRange) {
  // scalarTensor wraps a double into a one-element FLOAT_32 tensor tagged C ARBITRARY_CHANNELS.
  const KestoTensor s = scalarTensor(CPU, 2.5);
  EXPECT_TRUE(sameTensor(s.tensor, at::full({1}, 2.5f)));
  EXPECT_EQ(tagsOf(s), "C ARBITRARY_CHANNELS ZERO_TO_ONE FLOAT_32 CPU");

  struct Case {
    int begin, end;
    DataTypeEnum type;
  };
  // The cases include the empty range 5..5, a negative start and a byte range. The reference is
  // the library range with a leading dimension of 1 added, matching the BC tag.
  for (const Case& c : {Case{3, 7, INT_64}, Case{5, 5, INT_32}, Case{-2, 3, FLOAT_32}, Case{0, 4, KESTO_BYTE}}) {
    const KestoTensor r = arangeTensor(c.begin, c.end, CPU, c.type);
    EXPECT_TRUE(sameTensor(r.tensor, at::arange(c.begin, c.end, toTorchScalarType(c.type)).unsqueeze(0)));
    EXPECT_EQ(tagsOf(r), "BC ARBITRARY_CHANNELS UNKNOWN_VALUE_RANGE " + dataTypeName(c.type) + " CPU");
  }
  // An empty range still has the leading dimension: sizes [1, 0].
  EXPECT_EQ(arangeTensor(5, 5, CPU, INT_64).get_sizes(), (std::vector<int64_t>{1, 0}));
}

TEST(TensorCreation, CheckerboardPattern) {
  // Sizes that need no resize show the squares exactly: ones where the
  // square row and column have the same parity.
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{400, 200}, Case{500, 200}, Case{64, 48}, Case{40, 20}}) {
    const KestoTensor board = checkerboardTensor(c.width, c.height, CPU, FLOAT_32);
    EXPECT_EQ(tagsOf(board), "BCHW ARGB ZERO_TO_ONE FLOAT_32 CPU");
    ASSERT_EQ(board.get_sizes(), (std::vector<int64_t>{1, 4, c.height, c.width}));
    // The square side is g = height / 20 pixels, and the sizes here are whole multiples of it. For
    // 400x200, g = 10: pixel (0, 0) lies in square (0, 0), whose parity is even, so all four
    // channels hold 1 and sum to 4. Pixel (0, 10) lies in square column 1, which is odd, so its
    // channels sum to 0. Both are checked below.
    const int g = c.height / 20;
    const at::Tensor rows = at::arange(c.height).div(g, "floor").unsqueeze(1);
    const at::Tensor cols = at::arange(c.width).div(g, "floor").unsqueeze(0);
    // 1 where square row plus square column is even, 0 elsewhere.
    const at::Tensor pattern = (rows + cols).remainder(2).eq(0).to(at::kFloat);
    // The same pattern is expected in all four ARGB channels.
    EXPECT_TRUE(sameTensor(board.tensor, pattern.expand({1, 4, c.height, c.width}))) << c.width << "x" << c.height;
  }
  const KestoTensor board = checkerboardTensor(400, 200, CPU, FLOAT_32);
  EXPECT_EQ(board.tensor.index({0, at::indexing::Slice(), 0, 0}).sum().item<float>(), 4.0f);
  EXPECT_EQ(board.tensor.index({0, at::indexing::Slice(), 0, 10}).sum().item<float>(), 0.0f);

  // Sizes between whole squares are resampled to exactly the size asked for.
  const KestoTensor odd = checkerboardTensor(33, 21, CPU, FLOAT_64);
  // A size that is not a whole number of squares still comes back at exactly 21 by 33, keeps
  // FLOAT_64, and stays within [0, 1].
  EXPECT_EQ(odd.get_sizes(), (std::vector<int64_t>{1, 4, 21, 33}));
  EXPECT_EQ(odd.get_type(), FLOAT_64);
  EXPECT_GE(odd.tensor.min().item<double>(), 0.0);
  EXPECT_LE(odd.tensor.max().item<double>(), 1.0);
}

TEST(TensorCreation, CheckerboardRefusesSizesWithoutAPattern) {
  // A refusal reads as the invalid_argument message followed by the same text logged at level 4.
  const std::string refused =
      "invalid_argument: checkerboard needs a height of at least 20 and a width of at least two squares"
      " / 4 checkerboard needs a height of at least 20 and a width of at least two squares";
  struct Case {
    int width, height;
    bool accepted;
  };
  // With g = height / 20, two squares need a width of 2 * g. A height of 40 gives g = 2, so width
  // 4 is accepted and width 3 refused. A height of 20 gives g = 1, so width 2 is accepted. Heights
  // 19, 0 and -40 are all below 20.
  const Case cases[] = {{100, 19, false}, {100, 0, false}, {100, -40, false}, {3, 40, false}, {-10, 40, false},
                        {4, 40, true},    {2, 20, true},   {100, 20, true}};
  for (const auto& c : cases) {
    const std::string result = outcome([&] { return tagsOf(checkerboardTensor(c.width, c.height, CPU, FLOAT_32)); });
    EXPECT_EQ(result, c.accepted ? "BCHW ARGB ZERO_TO_ONE FLOAT_32 CPU" : refused) << c.width << "x" << c.height;
  }
}

TEST(TensorCreation, ZerosLikeKeepsTheInputsLayoutAndTags) {
  // An INT_32 HW tensor tagged LAB ZERO_TO_255. zerosLike must keep its sizes, type and every tag.
  const KestoTensor input(at::arange(12, at::kInt).reshape({3, 4}), HW, LAB, ZERO_TO_255);
  const KestoTensor z = zerosLike(input);
  EXPECT_TRUE(sameTensor(z.tensor, at::zeros({3, 4}, at::kInt)));
  EXPECT_EQ(tagsOf(z), tagsOf(input));
  // 0 + 1 + ... + 11 = 66, so the input still holds its original values.
  EXPECT_EQ(input.tensor.sum().item<int>(), 66) << "the input is untouched";
  // An 8-bit signed tensor is refused with two logged lines: first the library's numeric scalar
  // type, then "scalar type not known".
  EXPECT_EQ(outcome([] {
              return tagsOf(zerosLike(KestoTensor(at::zeros({2}, at::kChar), W, R, ZERO_TO_ONE)));
            }),
            "exception / 4 " + std::to_string(static_cast<int>(at::kChar)) + " / 4 scalar type not known");
}

// ---- element-wise ----

TEST(ElementWise, EachHelperIsItsLibraryOperationWithTheInputsTags) {
  using at::Tensor;
  // other is float, so comparing it with the int inputs promotes as the library does.
  const Tensor other = at::tensor({0.5f, -1.0f, 2.0f, 0.0f});
  const Tensor condition = at::tensor({1, 0, 1, 0}).to(at::kBool);
  struct Case {
    const char* name;
    std::function<KestoTensor(const KestoTensor&)> helper;
    std::function<Tensor(const Tensor&)> reference;
    // Comparisons reset the colour tag to ARBITRARY_CHANNELS while the other helpers keep the
    // input's LAB. Every helper keeps the order and the value range.
    bool colorBecomesArbitrary;
  };
  const Case cases[] = {
      {"lessEqual", [](auto& t) { return lessEqual(t, 0.5); }, [](auto& t) { return t.le(0.5); }, true},
      {"greaterEqual", [](auto& t) { return greaterEqual(t, 0.5); }, [](auto& t) { return t.ge(0.5); }, true},
      {"greaterThan", [](auto& t) { return greaterThan(t, 0.5); }, [](auto& t) { return t.gt(0.5); }, true},
      {"lessEqualTensor", [&](auto& t) { return lessEqualTensor(t, KestoTensor(other, W, RGB, ZERO_TO_ONE)); },
       [&](auto& t) { return t.le(other); }, true},
      {"greaterThanTensor", [&](auto& t) { return greaterThanTensor(t, KestoTensor(other, W, RGB, ZERO_TO_ONE)); },
       [&](auto& t) { return t.gt(other); }, true},
      {"fmodScalar", [](auto& t) { return fmodScalar(t, 2.0); }, [](auto& t) { return t.fmod(2.0); }, false},
      {"sinTensor", [](auto& t) { return sinTensor(t); }, [](auto& t) { return t.sin(); }, false},
      {"flipDims", [](auto& t) { return flipDims(t, 0); }, [](auto& t) { return t.flip({0}); }, false},
      {"detachTensor", [](auto& t) { return detachTensor(t); }, [](auto& t) { return t.detach(); }, false},
      {"whereTensor",
       [&](auto& t) {
         return whereTensor(t, KestoTensor(condition, W, R, ZERO_TO_ONE), KestoTensor(other, W, R, ZERO_TO_ONE));
       },
       [&](auto& t) { return at::where(condition, t, other); }, false},
      {"logicalOr", [&](auto& t) { return logicalOr(t, KestoTensor(other, W, R, ZERO_TO_ONE)); },
       [&](auto& t) { return t.logical_or(other); }, false},
      {"anyDim", [](auto& t) { return anyDim(t, 0, true); }, [](auto& t) { return t.any(0, true); }, false},
      {"sumDims", [](auto& t) { return sumDims(t, {0}, false); }, [](auto& t) { return t.sum({0}); }, false},
  };
  // Float, int and double inputs, the double one including -0.0, so each helper runs on three
  // element types.
  const Tensor inputs[] = {at::tensor({-5.5f, 0.5f, 0.9f, 3.0f}), at::tensor({-5, 0, 1, 7}, at::kInt),
                           at::tensor({0.2, 0.5, 0.9, -0.0}, at::kDouble)};
  for (const auto& c : cases) {
    for (const Tensor& values : inputs) {
      // The input is a clone of the reference values, so the final check of the loop can catch a
      // helper that writes into its argument.
      const KestoTensor input(values.clone(), W, LAB, ZERO_TO_255);
      const KestoTensor result = c.helper(input);
      EXPECT_TRUE(sameTensor(result.tensor, c.reference(values))) << c.name << " on " << values.scalar_type();
      EXPECT_EQ(result.order, W) << c.name;
      EXPECT_EQ(result.value_range, ZERO_TO_255) << c.name;
      EXPECT_EQ(result.color_format, c.colorBecomesArbitrary ? ARBITRARY_CHANNELS : LAB) << c.name;
      EXPECT_TRUE(at::equal(input.tensor, values)) << c.name << " must not write into its input";
    }
  }
}

TEST(ElementWise, NamedValues) {
  // Comparison results are bool tensors, and an IMAGENET-tagged input still compares its raw
  // values.
  EXPECT_TRUE(sameTensor(lessEqual(KestoTensor(at::tensor({0.2f, 0.5f, 0.9f}), W, RGB, IMAGENET), 0.5).tensor,
                         at::tensor({1, 1, 0}).to(at::kBool)));
  // fmod keeps the dividend's sign: -5.5 = -2 * 2 - 1.5, so the result is -1.5, not 0.5.
  EXPECT_FLOAT_EQ(fmodScalar(KestoTensor(at::tensor({-5.5f}), W, R, ZERO_TO_ONE), 2).tensor.item<float>(), -1.5f);

  const KestoTensor image(at::ones({1, 3, 4, 4}), BCHW, RGB, ZERO_TO_ONE);
  // Summing over H and W leaves sizes [1, 3], yet the BCHW order tag is not updated.
  const KestoTensor summed = sumDims(image, {2, 3}, false);
  EXPECT_EQ(summed.get_sizes(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(summed.order, BCHW) << "the order tag stays although dimensions went";
  EXPECT_EQ(sumDims(image, {2, 3}, true).get_sizes(), (std::vector<int64_t>{1, 3, 1, 1}));
  // Summing bytes widens the result to INT_64.
  EXPECT_EQ(sumDims(KestoTensor(at::ones({2, 2}, at::kByte), HW, R, ZERO_TO_255), {0}, false).get_type(), INT_64);

  // Divides by the 2-norm over dimension 1: the row [3, 4] has norm 5, giving [0.6, 0.8].
  EXPECT_TRUE(sameTensor(normalizeByNorm(KestoTensor(at::tensor({3.0f, 4.0f}).reshape({1, 2}), BC, R, ZERO_TO_ONE)).tensor,
                         at::tensor({0.6f, 0.8f}).reshape({1, 2})));
  const at::Tensor pixels = at::rand({1, 3, 2, 2});
  const KestoTensor normed = normalizeByNorm(KestoTensor(pixels, BCHW, RGB, ZERO_TO_ONE));
  // For an image, each pixel's three channel values are divided by their norm, so their squares
  // sum to 1 at every pixel.
  EXPECT_TRUE(sameTensor(normed.tensor.pow(2).sum(1), at::ones({1, 2, 2})));
  // An all-zero input gives 0 / 0, so every entry becomes NaN.
  EXPECT_TRUE(at::isnan(normalizeByNorm(KestoTensor(at::zeros({1, 3}), BC, R, ZERO_TO_ONE)).tensor).all().item<bool>());

  KestoTensor relabelled(at::tensor({0.25f}), C, R, ZERO_TO_ONE);
  // set_value_range changes only the tag; the stored 0.25 is not rescaled.
  relabelled.set_value_range(ZERO_TO_255);
  EXPECT_EQ(tagsOf(relabelled), "C R ZERO_TO_255 FLOAT_32 CPU");
  EXPECT_EQ(relabelled.tensor.item<float>(), 0.25f);
}

TEST(ElementWise, IndexPutWritesIntoTheSharedStorage) {
  using at::indexing::Slice;
  const KestoTensor input(at::zeros({3}), W, R, ZERO_TO_ONE);
  // The copy shares the input's tensor storage, so it must see the in-place write as well.
  const KestoTensor sharer = input;
  const KestoTensor result = indexPutScalar(input, {0}, 1.0f);
  const at::Tensor expected = at::tensor({1.0f, 0.0f, 0.0f});
  EXPECT_TRUE(sameTensor(result.tensor, expected));
  EXPECT_TRUE(sameTensor(input.tensor, expected)) << "the helper writes in place";
  EXPECT_TRUE(sameTensor(sharer.tensor, expected));

  // A value tensor broadcasts over the selected block; its tags are ignored.
  const KestoTensor image(at::zeros({1, 3, 2, 2}, at::kInt), BCHW, RGB, ZERO_TO_255);
  // The [2] value broadcasts over the selected [2, 2] block of channel 1, so both rows there
  // become 7, 8. Its W LAB IMAGENET tags do not reach the result, which keeps the image's tags.
  const KestoTensor colour(at::tensor({7, 8}, at::kInt), W, LAB, IMAGENET);
  const KestoTensor painted = indexPutTensor(image, {0, 1, Slice(), Slice()}, colour);
  at::Tensor reference = at::zeros({1, 3, 2, 2}, at::kInt);
  reference.index_put_({0, 1, Slice(), Slice()}, at::tensor({7, 8}, at::kInt));
  EXPECT_TRUE(sameTensor(painted.tensor, reference));
  EXPECT_EQ(tagsOf(painted), "BCHW RGB ZERO_TO_255 INT_32 CPU");
  // Index 5 is beyond the batch size of 1. The library raises this failure, so its kind is
  // "other".
  EXPECT_EQ(failureOf([&] { indexPutScalar(image, {5}, 1.0f); }).kind, "other");
}

TEST(ElementWise, ReduceTakesOneEntryOfTheFirstDimension) {
  const at::Tensor batch = at::rand({2, 3, 8, 8});
  // reduceTensor takes entry 1 of the batch dimension and turns the BCHW tag into CHW.
  const KestoTensor second = reduceTensor(KestoTensor(batch, BCHW, RGB, ZERO_TO_ONE), 1);
  EXPECT_TRUE(sameTensor(second.tensor, batch[1]));
  EXPECT_EQ(tagsOf(second), "CHW RGB ZERO_TO_ONE FLOAT_32 CPU");
  // Index -1 counts from the end, which for a batch of 2 is entry 1.
  EXPECT_TRUE(sameTensor(reduceTensor(KestoTensor(batch, BCHW, RGB, ZERO_TO_ONE), -1).tensor, batch[1]));
  // The tensor constructor knows no rank for BWCH; the tag is set afterwards.
  KestoTensor bwch(batch, UNKNOWN_ORDER, RGB, ZERO_TO_ONE);
  // The BWCH tag is assigned after construction and gives reduceTensor an order it refuses itself,
  // as an invalid_argument failure.
  bwch.order = BWCH;
  EXPECT_EQ(outcome([&] { return tagsOf(reduceTensor(bwch, 0)); }),
            "invalid_argument: not implemented in reduce order / 4 order BWCH");
  // Index 2 is beyond a batch of 2 and is refused by the library.
  EXPECT_EQ(failureOf([&] { reduceTensor(KestoTensor(batch, BCHW, RGB, ZERO_TO_ONE), 2); }).kind, "other");
}

// ---- compositing ----

TEST(Compositing, SumAndMaximumBroadcastWithTheFirstOperandsTags) {
  // [1, 3, 4, 5] and [1, 1, 4, 5] broadcast along the channels. The values are the same in either
  // operand order while the tags follow the first operand, as the two tag checks show.
  const at::Tensor three = at::rand({1, 3, 4, 5});
  const at::Tensor one = at::rand({1, 1, 4, 5});
  const KestoTensor rgb(three, BCHW, RGB, ZERO_TO_ONE);
  const KestoTensor mask(one, BCHW, A, ZERO_TO_255);
  struct Case {
    const char* name;
    // Plain function pointers suffice because both helpers share one signature.
    KestoTensor (*helper)(const KestoTensor&, const KestoTensor&);
    at::Tensor (*reference)(const at::Tensor&, const at::Tensor&);
  };
  const Case cases[] = {
      {"sumTensors", sumTensors, [](const at::Tensor& a, const at::Tensor& b) { return a + b; }},
      {"maxOfTensors", maxOfTensors, [](const at::Tensor& a, const at::Tensor& b) { return at::maximum(a, b); }},
  };
  for (const auto& c : cases) {
    const KestoTensor ab = c.helper(rgb, mask);
    const KestoTensor ba = c.helper(mask, rgb);
    EXPECT_TRUE(sameTensor(ab.tensor, c.reference(three, one))) << c.name;
    EXPECT_TRUE(sameTensor(ba.tensor, ab.tensor)) << c.name;
    EXPECT_EQ(tagsOf(ab), "BCHW RGB ZERO_TO_ONE FLOAT_32 CPU") << c.name;
    EXPECT_EQ(tagsOf(ba), "BCHW A ZERO_TO_255 FLOAT_32 CPU") << c.name;
    // Integer and float operands promote as the library does.
    const KestoTensor mixed = c.helper(KestoTensor(at::tensor({1, 5}, at::kInt), W, R, ZERO_TO_255),
                                       KestoTensor(at::tensor({2.5f, 0.5f}), W, R, ZERO_TO_ONE));
    // An int and a float operand give the library's promoted float result.
    EXPECT_TRUE(sameTensor(mixed.tensor, c.reference(at::tensor({1, 5}, at::kInt), at::tensor({2.5f, 0.5f}))));
    // Two channels against three cannot broadcast. Any failure kind other than "none" is accepted.
    EXPECT_NE(failureOf([&] { c.helper(rgb, KestoTensor(at::rand({1, 2, 4, 5}), BCHW, R, ZERO_TO_ONE)); }).kind,
              "none")
        << c.name;
  }
}

TEST(Compositing, GridSampleMatchesTheLibrarysSampler) {
  // Raising the level to info keeps the debug lines of device moves out of the log.
  Logging::logger.setLoggingLevel(Logging::info);  // the device moves log at debug level
  const at::Tensor image = at::rand({1, 3, 6, 7});
  // Positions partly beyond +-1, where the sampler reads zeros.
  const at::Tensor planes = at::linspace(-1.5, 1.5, 2 * 4 * 5).reshape({2, 4, 5}).to(at::kFloat);
  // Moves the two coordinate planes of the [2, 4, 5] stack to the last dimension, giving a [1, 4,
  // 5, 2] grid in the layout the library's sampler takes.
  const at::Tensor grid = planes.permute({1, 2, 0}).unsqueeze(0).contiguous();
  const at::Tensor expected = at::grid_sampler(image, grid, 0, 0, false);

  // gridSample accepts both a CHW stack of planes and a BHWC grid and must give the same result
  // for each. The output takes the grid's 4x5 size and the image's channels and tags.
  const KestoTensor fromPlanes = gridSample(KestoTensor(image, BCHW, RGB, ZERO_TO_255), KestoTensor(planes, CHW, R, ZERO_TO_ONE));
  const KestoTensor fromGrid = gridSample(KestoTensor(image, BCHW, RGB, ZERO_TO_255), KestoTensor(grid, BHWC, R, ZERO_TO_ONE));
  EXPECT_TRUE(sameTensor(fromPlanes.tensor, expected));
  EXPECT_TRUE(sameTensor(fromGrid.tensor, expected));
  EXPECT_EQ(tagsOf(fromPlanes), "BCHW RGB ZERO_TO_255 FLOAT_32 CPU");
  EXPECT_EQ(fromPlanes.get_sizes(), (std::vector<int64_t>{1, 3, 4, 5}));

  // Every position at 3.0 lies outside ±1, so all samples are zero.
  const at::Tensor outside = at::full({1, 2, 2, 2}, 3.0f);
  EXPECT_TRUE(sameTensor(gridSample(KestoTensor(image, BCHW, RGB, ZERO_TO_ONE), KestoTensor(outside, BHWC, R, ZERO_TO_ONE)).tensor,
                         at::zeros({1, 3, 2, 2})));

  // Bytes are sampled in float and come back as bytes, truncated.
  const at::Tensor bytes = at::randint(0, 256, {1, 1, 6, 7}, at::kByte);
  // Bytes are sampled as floats and cast back, so fractions are dropped exactly as in the
  // reference cast.
  const KestoTensor sampledBytes = gridSample(KestoTensor(bytes, BCHW, L, ZERO_TO_255), KestoTensor(planes, CHW, R, ZERO_TO_ONE));
  EXPECT_TRUE(sameTensor(sampledBytes.tensor, at::grid_sampler(bytes.to(at::kFloat), grid, 0, 0, false).to(at::kByte)));

  // 16-bit planes hold unsigned values: 40000 must not be sampled as negative.
  const at::Tensor shorts = castElements(at::full({1, 1, 6, 7}, 40000, at::kInt), SHORT);
  const KestoTensor sampledShorts = gridSample(KestoTensor(shorts, BCHW, L, ZERO_TO_32768), KestoTensor(planes, CHW, R, ZERO_TO_ONE));
  const at::Tensor expectedShorts = at::grid_sampler(at::full({1, 1, 6, 7}, 40000.0f), grid, 0, 0, false);
  // The result is cast back to float for comparison with the float reference, truncated as for
  // bytes.
  EXPECT_TRUE(sameTensor(castElements(sampledShorts.tensor, FLOAT_32), expectedShorts.trunc()));

  EXPECT_EQ(outcome([&] {
              // An 8-bit signed image is refused with the same two logged lines as zerosLike.
              return tagsOf(gridSample(KestoTensor(at::zeros({1, 1, 2, 2}, at::kChar), BCHW, L, ZERO_TO_ONE),
                                       KestoTensor(grid, BHWC, R, ZERO_TO_ONE)));
            }),
            "exception / 4 " + std::to_string(static_cast<int>(at::kChar)) + " / 4 scalar type not known");
  // A grid whose last dimension is not 2 is the library's to refuse.
  EXPECT_EQ(failureOf([&] {
              // A grid whose last dimension is 3 reaches the library, which raises the failure.
              gridSample(KestoTensor(image, BCHW, RGB, ZERO_TO_ONE), KestoTensor(at::zeros({1, 2, 2, 3}), BHWC, R, ZERO_TO_ONE));
            }).kind,
            "other");
}

TEST(Compositing, AllCloseAndFloatVectorHash) {
  const at::Tensor a = at::tensor({0.5f, 1.0f});
  // 0.5 and 0.75 differ by exactly the tolerance 0.25 and count as close; 0.8 differs by 0.3 and
  // does not.
  EXPECT_TRUE(tensorsAllClose(a, at::tensor({0.75f, 1.0f}), 0.25));
  EXPECT_FALSE(tensorsAllClose(a, at::tensor({0.8f, 1.0f}), 0.25));
  // An expanded tensor plus an offset gives [0.5, 1.0], which equals a with zero tolerance.
  EXPECT_TRUE(tensorsAllClose(a, at::tensor({0.5f}).expand({2}) + at::tensor({0.0f, 0.5f}), 0.0));
  const at::Tensor nan = at::tensor({std::numeric_limits<float>::quiet_NaN()});
  // NaN is never close, not even to itself with a tolerance of 1.
  EXPECT_FALSE(tensorsAllClose(nan, nan, 1.0));

  EXPECT_EQ(hashFloatVector({}), KestoHash(0, 0, 0, 0));
  // Length counts: a trailing 0.0 changes the hash.
  EXPECT_NE(hashFloatVector({1.0f}), hashFloatVector({1.0f, 0.0f}));
  KestoHash manual;
  const float values[] = {1.0f, -2.5f};
  // sizeof covers the raw bytes of both floats, 8 in all. hashFloatVector must equal mixing those
  // bytes into a default-constructed hash.
  mixDataIntoHash(values, sizeof values, manual);
  EXPECT_EQ(hashFloatVector({1.0f, -2.5f}), manual);
}

}  // namespace
}  // namespace kesto::ml_core
