// ImageNet standardisation: per-colour statistics in every channel layout and
// dimension order, round trips, and the value-range conversion through it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "failure.h"
#include "image/full/value_range.h"
#include "ml_core/full/imagenet.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::failureOf;
using kesto::testing::outcome;

// Per-colour mean and standard deviation, indexed red, green, blue; expectedBchw finds the index
// of a channel's letter in "RGB".
constexpr std::array<double, 3> kMean = {0.485, 0.456, 0.406};
constexpr std::array<double, 3> kStd = {0.229, 0.224, 0.225};

// Joins order, colour format, range and element type into one string, so the tags are compared in
// one check.
std::string tagsOf(const KestoTensor& t) {
  return orderName(t.order) + " " + colorFormatName(t.color_format) + " " + valueRangeName(t.value_range) + " " +
         dataTypeName(t.get_type());
}

std::vector<float> floats(const at::Tensor& t) {
  // SHORT is read through castElements so unsigned values above 32767 stay positive; other types
  // are converted to float directly.
  const at::Tensor f = t.scalar_type() == at::kShort ? castElements(t, FLOAT_32) : t.to(at::kFloat);
  const at::Tensor c = f.contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

::testing::AssertionResult near(const at::Tensor& actual, const at::Tensor& expected, double tolerance) {
  // Sizes are checked first, so a shape mismatch is reported as such and not as a value
  // difference. allclose then runs in double with a relative tolerance of 0, so `tolerance` is a
  // pure absolute bound.
  if (actual.sizes() != expected.sizes())
    return ::testing::AssertionFailure() << "sizes " << actual.sizes() << " vs " << expected.sizes();
  if (!at::allclose(actual.to(at::kDouble), expected.to(at::kDouble), 0.0, tolerance))
    return ::testing::AssertionFailure() << actual << "\nvs\n" << expected;
  return ::testing::AssertionSuccess();
}

// Distinct values in [0, 1] at every position, so a channel or axis mix-up shows.
at::Tensor ramp(const std::vector<int64_t>& bchw) {
  // n is the element count, and element i holds i/n. For {1, 3, 2, 2}, n = 12, so the values run
  // 0, 1/12, … 11/12.
  const int64_t n = at::prod(at::tensor(bchw)).item<int64_t>();
  return at::arange(n, at::kFloat).div(static_cast<double>(n)).reshape(bchw);
}

// What the standardisation must give for a BCHW image whose channels hold the
// colours spelled out in `colours` (A passes through).
at::Tensor expectedBchw(const at::Tensor& bchw, const std::string& colours, bool inverse) {
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < colours.size(); ++i) {
    // Takes channel i as its own size-1 slice in double, so at::cat can rebuild the channel
    // dimension.
    const at::Tensor c = bchw.narrow(1, static_cast<int64_t>(i), 1).to(at::kDouble);
    const size_t k = std::string("RGB").find(colours[i]);
    // Letters missing from "RGB", here only A, are passed through unchanged.
    if (k == std::string::npos) {
      out.push_back(c);
    } else {
      // The forward form is (c - mean)/std and the inverse is c*std + mean. Example: red 1.0 gives
      // (1 - 0.485)/0.229 ≈ 2.2489.
      out.push_back(inverse ? c * kStd[k] + kMean[k] : (c - kMean[k]) / kStd[k]);
    }
  }
  return at::cat(out, 1);
}

// Brings any order back to BCHW, so expectations can be written in that single order.
at::Tensor bchwOf(const KestoTensor& t) { return convertOrder(t, BCHW).tensor; }

// ---- the statistics, by colour ----

TEST(Imagenet, KnownPixelsAreStandardisedByColour) {
  struct Case {
    const char* name;
    ColorFormatEnum format;
    std::vector<float> pixel;  // one BCHW pixel, channels in the format's order
    std::vector<float> out;
  };
  // Worked values: red 1 gives (1 - 0.485)/0.229 ≈ 2.2489083, green 0 gives -0.456/0.224 ≈
  // -2.0357143, and blue 1 gives (1 - 0.406)/0.225 = 2.64. BGR lists the same numbers with the
  // first and last channels swapped.
  const Case cases[] = {
      {"RGB means", RGB, {0.485f, 0.456f, 0.406f}, {0.0f, 0.0f, 0.0f}},
      {"RGB ones", RGB, {1.0f, 1.0f, 1.0f}, {2.2489083f, 2.4285714f, 2.64f}},
      {"RGB zeros", RGB, {0.0f, 0.0f, 0.0f}, {-2.1179039f, -2.0357143f, -1.8044444f}},
      {"BGR means", BGR, {0.406f, 0.456f, 0.485f}, {0.0f, 0.0f, 0.0f}},
      {"BGR ones", BGR, {1.0f, 1.0f, 1.0f}, {2.64f, 2.4285714f, 2.2489083f}},
      {"ARGB means", ARGB, {1.0f, 0.485f, 0.456f, 0.406f}, {1.0f, 0.0f, 0.0f, 0.0f}},
      {"ARGB keeps alpha", ARGB, {0.25f, 0.0f, 0.0f, 0.0f}, {0.25f, -2.1179039f, -2.0357143f, -1.8044444f}},
      // A fourth channel of an RGB image is not carried into the result.
      {"RGB with four channels", RGB, {1.0f, 1.0f, 1.0f, 0.7f}, {2.2489083f, 2.4285714f, 2.64f}},
  };
  for (const auto& c : cases) {
    const auto channels = static_cast<int64_t>(c.pixel.size());
    const KestoTensor in(at::tensor(c.pixel).reshape({1, channels, 1, 1}), BCHW, c.format, ZERO_TO_ONE);
    const KestoTensor out = toImagenetNormalization(in);
    EXPECT_EQ(tagsOf(out), "BCHW " + colorFormatName(c.format) + " IMAGENET FLOAT_32") << c.name;
    const auto got = floats(out.tensor);
    // The result holds only the three colour channels in the four-channel RGB case, so the size
    // check uses the expected list, not the input.
    ASSERT_EQ(got.size(), c.out.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-5) << c.name << " [" << i << "]";

    // And back: the input again, tagged ZERO_TO_ONE.
    const KestoTensor back = fromImagenetNormalization(out);
    EXPECT_EQ(tagsOf(back), "BCHW " + colorFormatName(c.format) + " ZERO_TO_ONE FLOAT_32") << c.name;
    const auto again = floats(back.tensor);
    // The loop runs over the result's length, so a dropped fourth channel is not compared against
    // the input's extra value.
    for (size_t i = 0; i < again.size(); ++i) EXPECT_NEAR(again[i], c.pixel[i], 1e-6) << c.name << " [" << i << "]";
  }
}

// ---- channel layouts in every order ----

TEST(Imagenet, EveryOrderAndLayoutComesBackInItsOwnShape) {
  struct Layout {
    ColorFormatEnum format;
    const char* colours;
  };
  const Layout layouts[] = {{RGB, "RGB"}, {BGR, "BGR"}, {ARGB, "ARGB"}};
  struct Shape {
    OrderEnum order;
    std::vector<int64_t> bchw;  // batch, height, width; channels filled in
  };
  // Index 1 is a placeholder for the channel count, set per layout below. For BCH, CH and BC, the
  // dimensions the order lacks are given size 1.
  const Shape shapes[] = {
      {BCHW, {2, 0, 3, 4}}, {CHW, {1, 0, 3, 4}},  {HWC, {1, 0, 4, 3}},  {BHWC, {2, 0, 3, 2}},
      {BWHC, {2, 0, 3, 4}}, {BCWH, {1, 0, 2, 5}}, {BTCHW, {2, 0, 2, 3}}, {TBCHW, {2, 0, 3, 2}},
      {BCH, {2, 0, 3, 1}},  {CH, {1, 0, 4, 1}},   {BC, {3, 0, 1, 1}},
  };
  for (const auto& layout : layouts) {
    const std::string colours = layout.colours;
    for (const auto& shape : shapes) {
      std::vector<int64_t> sizes = shape.bchw;
      sizes[1] = static_cast<int64_t>(colours.size());
      const at::Tensor bchw = ramp(sizes);
      // The pixels are built in BCHW and then converted, so every order holds the same values and
      // expectedBchw applies to each of them.
      const KestoTensor in = convertOrder(KestoTensor(bchw, BCHW, layout.format, ZERO_TO_ONE), shape.order);
      const std::string what = colours + " " + orderName(shape.order);

      const KestoTensor out = toImagenetNormalization(in);
      EXPECT_EQ(tagsOf(out), orderName(shape.order) + " " + colours + " IMAGENET FLOAT_32") << what;
      // Standardisation must return the input's own order and shape, not BCHW.
      EXPECT_EQ(out.get_sizes(), in.get_sizes()) << what;
      EXPECT_TRUE(near(bchwOf(out), expectedBchw(bchw, colours, false), 1e-5)) << what;

      const KestoTensor back = fromImagenetNormalization(out);
      EXPECT_EQ(tagsOf(back), orderName(shape.order) + " " + colours + " ZERO_TO_ONE FLOAT_32") << what;
      EXPECT_EQ(back.get_sizes(), in.get_sizes()) << what;
      EXPECT_TRUE(near(back.tensor, in.tensor, 1e-6)) << what;

      // The inverse on its own, from values that were never standardised.
      KestoTensor raw = in;
      // Retagging unstandardised values as IMAGENET tests the inverse separately from the forward
      // step.
      raw.value_range = IMAGENET;
      EXPECT_TRUE(near(bchwOf(fromImagenetNormalization(raw)), expectedBchw(bchw, colours, true), 1e-5)) << what;
    }
  }
}

TEST(Imagenet, InputIsLeftAlone) {
  // The ramp is cloned into the input, so `pixels` stays an independent reference.
  const at::Tensor pixels = ramp({1, 4, 2, 3});
  const KestoTensor in = convertOrder(KestoTensor(pixels.clone(), BCHW, ARGB, ZERO_TO_ONE), BHWC);
  const KestoTensor out = toImagenetNormalization(in);
  EXPECT_EQ(tagsOf(in), "BHWC ARGB ZERO_TO_ONE FLOAT_32");
  EXPECT_TRUE(at::equal(bchwOf(in), pixels));
  // The result must not share its data object with the input.
  EXPECT_FALSE(out.tensor.is_same(in.tensor));
  // Writing into the result does not reach the input either.
  out.tensor.fill_(7.0f);
  EXPECT_TRUE(at::equal(bchwOf(in), pixels));
}

// ---- element types ----

TEST(Imagenet, ElementTypes) {
  struct Case {
    at::Tensor in;  // BCHW ARGB, one pixel
    DataTypeEnum type;
    std::vector<float> out;
    double tolerance;
  };
  const auto argb = [](at::Tensor t) { return t.reshape({1, 4, 1, 1}); };
  // Floating inputs keep their type: FLOAT_16 needs a 1e-2 tolerance, and FLOAT_64 stays FLOAT_64.
  // Byte, bool and 64-bit integer inputs come out as FLOAT_32, and their values 1 and 0 are read
  // as if already in [0, 1].
  const Case cases[] = {
      {argb(at::tensor({1.0f, 1.0f, 0.0f, 0.406f})), FLOAT_32, {1.0f, 2.2489083f, -2.0357143f, 0.0f}, 1e-5},
      {argb(at::tensor({1.0f, 1.0f, 0.0f, 0.406f}).to(at::kHalf)), FLOAT_16,
       {1.0f, 2.2489083f, -2.0357143f, 0.0f}, 1e-2},
      {argb(at::tensor({1.0, 1.0, 0.0, 0.406})), FLOAT_64, {1.0f, 2.2489083f, -2.0357143f, 0.0f}, 1e-6},
      {argb(at::tensor({1, 1, 0, 0}).to(at::kByte)), FLOAT_32, {1.0f, 2.2489083f, -2.0357143f, -1.8044444f}, 1e-5},
      {argb(at::tensor({1, 1, 0, 0}).to(at::kBool)), FLOAT_32, {1.0f, 2.2489083f, -2.0357143f, -1.8044444f}, 1e-5},
      {argb(at::tensor({1, 1, 0, 0}, at::kLong)), FLOAT_32, {1.0f, 2.2489083f, -2.0357143f, -1.8044444f}, 1e-5},
      // SHORT holds unsigned 16-bit values: above 32767 they stay large and
      // positive, in the alpha plane as in the colours.
      {argb(castElements(at::tensor({40000, 40000, 0, 1}), SHORT)), FLOAT_32,
       {40000.0f, static_cast<float>((40000 - 0.485) / 0.229), -2.0357143f, static_cast<float>((1 - 0.406) / 0.225)},
       5e-2},
  };
  // Each case is tagged BCHW ARGB ZERO_TO_ONE, so alpha is the first channel and passes through.
  for (const auto& c : cases) {
    const std::string what = dataTypeName(scalarTypeToDataType(c.in.scalar_type()));
    const KestoTensor out = toImagenetNormalization(KestoTensor(c.in, BCHW, ARGB, ZERO_TO_ONE));
    EXPECT_EQ(out.get_type(), c.type) << what;
    const auto got = floats(out.tensor);
    ASSERT_EQ(got.size(), c.out.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], c.tolerance) << what << " [" << i << "]";
  }
}

// ---- refusals ----

TEST(Imagenet, Refusals) {
  // At info level the expected strings hold only the entries marked 4. The entries marked 1, which
  // the trace-level tests below expect, do not appear.
  Logging::logger.setLoggingLevel(Logging::info);
  using Make = std::function<KestoTensor()>;
  // Draws a random 1×channels×2×2 image and converts it to `order`, skipping the conversion for
  // BCHW.
  const auto image = [](int64_t channels, OrderEnum order, ColorFormatEnum format, ValueRangeEnum range) {
    KestoTensor t(at::rand({1, channels, 2, 2}), BCHW, format, range);
    return order == BCHW ? t : convertOrder(t, order);
  };
  const std::pair<Make, std::string> cases[] = {
      {[&] { return toImagenetNormalization(image(3, BCHW, RGB, ZERO_TO_255)); },
       "exception / 4 err: cannot convert to imagenet format"},
      {[&] { return toImagenetNormalization(image(3, BCHW, RGB, IMAGENET)); },
       "exception / 4 err: cannot convert to imagenet format"},
      {[&] { return fromImagenetNormalization(image(3, BCHW, RGB, ZERO_TO_ONE)); },
       "exception / 4 err: cannot convert from imagenet format"},
      {[&] { return fromImagenetNormalization(image(3, BCHW, RGB, UNKNOWN_VALUE_RANGE)); },
       "exception / 4 err: cannot convert from imagenet format"},
      // The range is looked at before the colour format.
      {[&] { return toImagenetNormalization(image(4, BCHW, BGRA, ZERO_TO_255)); },
       "exception / 4 err: cannot convert to imagenet format"},
      {[&] { return toImagenetNormalization(image(4, BCHW, BGRA, ZERO_TO_ONE)); },
       "exception / 4 cannot handle BGRA in pre imagenet conversion / 4 cannot convert format"},
      {[&] { return fromImagenetNormalization(image(3, HWC, LAB, IMAGENET)); },
       "exception / 4 cannot handle LAB in pre imagenet conversion / 4 cannot convert format"},
      {[&] { return toImagenetNormalization(image(1, BHWC, L, ZERO_TO_ONE)); },
       "exception / 4 cannot handle L in pre imagenet conversion / 4 cannot convert format"},
      {[&] { return toImagenetNormalization(image(2, BCHW, UV, ZERO_TO_ONE)); },
       "exception / 4 cannot handle UV in pre imagenet conversion / 4 cannot convert format"},
      // An RGB image without three colour channels is refused, not emptied.
      {[&] { return toImagenetNormalization(image(2, BCHW, RGB, ZERO_TO_ONE)); },
       "exception / 4 imagenet normalization needs 3 colour channels, the image has 2"},
      {[&] { return fromImagenetNormalization(image(1, BHWC, RGB, IMAGENET)); },
       "exception / 4 imagenet normalization needs 3 colour channels, the image has 1"},
      {[&] { return toImagenetNormalization(KestoTensor(at::rand({4, 5}), HW, RGB, ZERO_TO_ONE)); },
       "exception / 4 imagenet normalization needs 3 colour channels, the image has 1"},
      // Orders the order conversion cannot handle fail there.
      {[&] { return toImagenetNormalization(KestoTensor(at::rand({1, 3, 2, 2}), UNKNOWN_ORDER, RGB, ZERO_TO_ONE)); },
       "invalid_argument: order is not implemented / 4 could not convert from order UNKNOWN_ORDER"},
      {[&] {
         // Built with UNKNOWN_ORDER and retagged afterwards, so the tensor carries BWCH.
         KestoTensor t(at::rand({1, 2, 3, 2}), UNKNOWN_ORDER, RGB, ZERO_TO_ONE);
         t.order = BWCH;
         return toImagenetNormalization(t);
       },
       "invalid_argument: order is not implemented / 4 could not convert from order BWCH"},
      // C reaches BCHW but cannot be restored.
      {[&] { return toImagenetNormalization(KestoTensor(at::rand({3}), C, RGB, ZERO_TO_ONE)); },
       "invalid_argument: not implemented back order / 4 could not convert to order C"},
  };
  // On success tagsOf of the result is compared; otherwise the failure kind and logged messages
  // are.
  for (const auto& [make, expected] : cases) EXPECT_EQ(outcome([&] { return tagsOf(make()); }), expected);

  // Too few channels for the ARGB or BGR selection: the tensor library's own
  // index error, nothing logged by us.
  for (const auto& [channels, format] : {std::pair{3, ARGB}, std::pair{2, BGR}}) {
    // An ARGB image with 3 channels and a BGR image with 2 fail with an error of kind "other" and
    // no log entry.
    const auto f = failureOf([&] { toImagenetNormalization(image(channels, BCHW, format, ZERO_TO_ONE)); });
    EXPECT_EQ(f.kind, "other") << colorFormatName(format);
    EXPECT_TRUE(f.log.empty()) << colorFormatName(format);
  }
}

// ---- through the value-range conversion ----

// One pixel each of full, empty and mean colour, encoded in `range`.
at::Tensor encoded(ValueRangeEnum range) {
  // For each colour k it writes full (1), empty (0) and the mean, then encodes them in `range`.
  // Example, red in ZERO_TO_255: 255, 0, 123.675. The default branch leaves the values as in
  // ZERO_TO_ONE, which covers ZERO_TO_ONE and UNKNOWN_VALUE_RANGE.
  std::vector<float> v;
  for (size_t k = 0; k < 3; ++k) {
    for (double x : {1.0, 0.0, kMean[k]}) {
      switch (range) {
        case MINUS_ONE_TO_ONE: v.push_back(static_cast<float>(x * 2.0 - 1.0)); break;
        case MINUS_0_5_TO_0_5: v.push_back(static_cast<float>(x - 0.5)); break;
        case ZERO_TO_255: v.push_back(static_cast<float>(x * 255.0)); break;
        case ZERO_TO_32768: v.push_back(static_cast<float>(x * 32768.0)); break;
        default: v.push_back(static_cast<float>(x)); break;
      }
    }
  }
  // Shape 1×3×1×3: one channel per colour, with the three pixels along the width.
  return at::tensor(v).reshape({1, 3, 1, 3});
}

// The same pixels standardised.
at::Tensor standardised() {
  std::vector<float> v;
  for (size_t k = 0; k < 3; ++k)
    for (double x : {1.0, 0.0, kMean[k]}) v.push_back(static_cast<float>((x - kMean[k]) / kStd[k]));
  return at::tensor(v).reshape({1, 3, 1, 3});
}

TEST(ImagenetValueRange, RoundTripsThroughImagenet) {
  struct Case {
    ValueRangeEnum range;
    bool source;  // can also be converted from
    double tolerance;
  };
  // Sources marked false are checked only as targets. UNKNOWN_VALUE_RANGE as a target gives the
  // ZERO_TO_ONE values. The wider tolerances follow the larger scales of 255 and 32768.
  const Case cases[] = {
      {ZERO_TO_ONE, true, 1e-6},      {MINUS_ONE_TO_ONE, true, 1e-6}, {ZERO_TO_255, true, 1e-4},
      {ZERO_TO_32768, true, 1e-2},    {MINUS_0_5_TO_0_5, false, 1e-6}, {UNKNOWN_VALUE_RANGE, false, 1e-6},
  };
  const std::pair<OrderEnum, ColorFormatEnum> layouts[] = {{BCHW, RGB}, {HWC, BGR}, {BHWC, RGB}};
  for (const auto& c : cases) {
    for (const auto& [order, format] : layouts) {
      const std::string what = valueRangeName(c.range) + " " + orderName(order) + " " + colorFormatName(format);
      // BGR holds the same colours as the RGB pixels, channels reversed.
      const auto layoutOf = [&](at::Tensor rgb) { return format == BGR ? rgb.flip(1) : rgb; };
      const KestoTensor imagenet = convertOrder(KestoTensor(layoutOf(standardised()), BCHW, format, IMAGENET), order);

      const KestoTensor out = convertValueRange(imagenet, c.range);
      EXPECT_EQ(tagsOf(out), orderName(order) + " " + colorFormatName(format) + " " + valueRangeName(c.range) +
                                 " FLOAT_32")
          << what;
      EXPECT_TRUE(near(bchwOf(out), layoutOf(encoded(c.range)), c.tolerance)) << what;
      // Only sources that can also be converted from go on to the round trip.
      if (!c.source) continue;

      const KestoTensor in = convertOrder(KestoTensor(layoutOf(encoded(c.range)), BCHW, format, c.range), order);
      const KestoTensor there = convertValueRange(in, IMAGENET);
      EXPECT_EQ(tagsOf(there), orderName(order) + " " + colorFormatName(format) + " IMAGENET FLOAT_32") << what;
      EXPECT_TRUE(near(bchwOf(there), layoutOf(standardised()), 1e-5)) << what;
      const KestoTensor back = convertValueRange(there, c.range);
      EXPECT_EQ(back.value_range, c.range) << what;
      // Converting back must restore the encoded input in its own order.
      EXPECT_TRUE(near(back.tensor, in.tensor, c.tolerance)) << what;
    }
  }
}

TEST(ImagenetValueRange, AlphaTravelsThroughTheSourceRange) {
  // An ARGB image in ZERO_TO_255: the alpha plane is scaled into [0, 1] with
  // the colours, and is not standardised.
  const at::Tensor pixels = at::tensor({255.0f, 255.0f, 0.0f, 255.0f * 0.406f}).reshape({1, 4, 1, 1});
  const KestoTensor in = convertOrder(KestoTensor(pixels, BCHW, ARGB, ZERO_TO_255), HWC);
  const KestoTensor out = convertValueRange(in, IMAGENET);
  EXPECT_EQ(tagsOf(out), "HWC ARGB IMAGENET FLOAT_32");
  EXPECT_TRUE(near(bchwOf(out), at::tensor({1.0f, 2.2489083f, -2.0357143f, 0.0f}).reshape({1, 4, 1, 1}), 1e-5));
  // Back in ZERO_TO_255, the alpha plane returns to 255 along with the colours.
  EXPECT_TRUE(near(convertValueRange(out, ZERO_TO_255).tensor, in.tensor, 1e-4));
}

TEST(ImagenetValueRange, IntegerTensors) {
  struct Case {
    at::Tensor in;  // BCHW RGB, one pixel per column
    ValueRangeEnum from, to;
    DataTypeEnum type;
    std::vector<float> out;
  };
  // Reshapes a flat list into one row of pixels. For six values, each channel holds two columns.
  const auto rgb = [](at::Tensor t) { return t.reshape({1, 3, 1, -1}); };
  const auto bytes = [](std::vector<int> v) { return at::tensor(v).to(at::kByte); };
  const auto shorts = [](std::vector<int> v) { return castElements(at::tensor(v), SHORT); };
  // Examples: a byte 0 out of IMAGENET gives the mean, so red becomes 0.485 and, in
  // MINUS_0_5_TO_0_5, 0.485 - 0.5 = -0.015. Into ZERO_TO_255, red 0 gives 0.485*255 = 123.675,
  // truncated to 123. A SHORT 0 into ZERO_TO_32768 gives 0.485*32768 = 15892.48, so 15892. An
  // INT_32 of -9 gives (-9*0.229 + 0.485)*255 ≈ -401.9, truncated toward zero to -401.
  const Case cases[] = {
      // Into IMAGENET an integer image becomes FLOAT_32 rather than being cut.
      {rgb(bytes({255, 0, 255, 0, 255, 0})), ZERO_TO_255, IMAGENET, FLOAT_32,
       {2.2489083f, -2.1179039f, 2.4285714f, -2.0357143f, 2.64f, -1.8044444f}},
      {rgb(bytes({1, 1, 0})), ZERO_TO_ONE, IMAGENET, FLOAT_32, {2.2489083f, 2.4285714f, -1.8044444f}},
      {rgb(shorts({32768, 32768, 32768})), ZERO_TO_32768, IMAGENET, FLOAT_32, {2.2489083f, 2.4285714f, 2.64f}},
      // Out of IMAGENET to a fractional range: FLOAT_32 too.
      {rgb(bytes({0, 0, 0})), IMAGENET, ZERO_TO_ONE, FLOAT_32, {0.485f, 0.456f, 0.406f}},
      {rgb(bytes({0, 0, 0})), IMAGENET, MINUS_0_5_TO_0_5, FLOAT_32, {-0.015f, -0.044f, -0.094f}},
      // To an integer range: the type is kept, the values clamped to it, then truncated.
      {rgb(bytes({0, 5, 0, 5, 0, 5})), IMAGENET, ZERO_TO_255, KESTO_BYTE, {123, 255, 116, 255, 103, 255}},
      {rgb(shorts({0, 100, 0, 100, 0, 100})), IMAGENET, ZERO_TO_32768, SHORT,
       {15892, 32768, 14942, 32768, 13303, 32768}},
      {rgb(at::tensor({0, -9, 0, -9, 0, -9})), IMAGENET, ZERO_TO_255, INT_32, {123, -401, 116, -397, 103, -412}},
  };
  for (const auto& c : cases) {
    // All cases are tagged BCHW RGB, so only the range and element type vary.
    const KestoTensor out = convertValueRange(KestoTensor(c.in, BCHW, RGB, c.from), c.to);
    const std::string what = dataTypeName(scalarTypeToDataType(c.in.scalar_type())) + " " +
                             valueRangeName(c.from) + " -> " + valueRangeName(c.to);
    EXPECT_EQ(out.get_type(), c.type) << what;
    EXPECT_EQ(out.value_range, c.to) << what;
    const auto got = floats(out.tensor);
    ASSERT_EQ(got.size(), c.out.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-5) << what << " [" << i << "]";
  }

  // Floating types other than FLOAT_32 come back as they went in.
  for (const auto type : {at::kHalf, at::kDouble}) {
    // FLOAT_16 and FLOAT_64 keep their type, so the 1e-2 tolerance covers the half-precision case.
    const KestoTensor in(rgb(at::tensor({1.0f, 1.0f, 0.0f}).to(type)), BCHW, RGB, ZERO_TO_ONE);
    const KestoTensor out = convertValueRange(in, IMAGENET);
    EXPECT_EQ(out.tensor.scalar_type(), type);
    EXPECT_TRUE(near(out.tensor, at::tensor({2.2489083f, 2.4285714f, -1.8044444f}).reshape({1, 3, 1, 1}), 1e-2));
  }
}

TEST(ImagenetValueRange, RefusalsPassThrough) {
  Logging::logger.setLoggingLevel(Logging::trace);
  const auto convert = [](ColorFormatEnum format, ValueRangeEnum from, int to) {
    return outcome([&] {
      // channelsOfColorFormat sizes the image for each format, so a failure comes from the format
      // itself and not from a channel mismatch.
      const KestoTensor in(at::rand({1, channelsOfColorFormat(format), 2, 2}), BCHW, format, from);
      return tagsOf(convertValueRange(in, ValueRangeEnum(to)));
    });
  };
  // An L image into IMAGENET passes the FLOAT_32 cast and is then refused by the colour-format
  // check.
  EXPECT_EQ(convert(L, ZERO_TO_255, IMAGENET),
            "exception / 1 convert ZERO_TO_255 to IMAGENET / 1 tensor now has format FLOAT_32"
            " / 4 cannot handle L in pre imagenet conversion / 4 cannot convert format");
  EXPECT_EQ(convert(BGRA, IMAGENET, ZERO_TO_255),
            "exception / 1 convert IMAGENET to ZERO_TO_255 / 1 tensor now has format FLOAT_32"
            " / 4 cannot handle BGRA in pre imagenet conversion / 4 cannot convert format");
  // A refused source is reported before a refused target.
  EXPECT_EQ(convert(XYZ, IMAGENET, 7),
            "exception / 1 convert IMAGENET to  / 1 tensor now has format FLOAT_32"
            " / 4 cannot handle XYZ in pre imagenet conversion / 4 cannot convert format");
  EXPECT_EQ(convert(RGB, IMAGENET, 7),
            "invalid_argument: norm error / 1 convert IMAGENET to  / 1 tensor now has format FLOAT_32"
            " / 4 cannot convert to 7");
  // IMAGENET to IMAGENET is no conversion at all, whatever the colour format.
  EXPECT_EQ(convert(LAB, IMAGENET, IMAGENET), "BCHW LAB IMAGENET FLOAT_32 / 1 convert IMAGENET to IMAGENET");
}

}  // namespace
}  // namespace kesto::ml_core
