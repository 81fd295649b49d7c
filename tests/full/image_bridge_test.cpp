/*
 * Tests the bridge between OpenCV matrices and KestoTensor, the channel count read from a
 * dimension order, and the value-range conversions with their small helpers. cvMatToTensor turns
 * an interleaved rows×cols×channels matrix into a one-image BCHW tensor of a matching element
 * type, and tensorToCvMat goes back, so most cases check a round trip byte for byte. Failures are
 * checked through outcome. Its expected strings hold the result, or the failure's kind and text,
 * followed by the messages logged along the way. Tests that compare those messages first raise the
 * shared logger to trace. Random matrices use fixed seeds, so every run sees the same pixels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>

#include "failure.h"
#include "image/full/value_range.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::failureOf;
using kesto::testing::outcome;

// Fills every byte of the matrix, whatever its depth, from a Mersenne Twister seeded with `seed`.
// For float depths the random bytes can form NaN or infinite values, which is why results are
// compared with sameBytes rather than element by element.
cv::Mat randomMat(int rows, int cols, int type, unsigned seed) {
  cv::Mat m(rows, cols, type);
  std::mt19937 gen(seed);
  // total() times elemSize() is the byte count of the pixels, and a freshly allocated matrix is
  // continuous, so this walk covers the matrix exactly.
  for (size_t i = 0; i < m.total() * m.elemSize(); ++i) m.data[i] = static_cast<uchar>(gen());
  return m;
}

// Compares row by row with memcmp so that a matrix with padded rows, such as a view into a larger
// one, is judged only on its own pixels and not on the bytes between rows.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int r = 0; r < a.rows; ++r)
    if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
  return true;
}

// Converts to float and makes the tensor contiguous before the raw pointer walk, so the vector
// follows logical element order even for permuted or strided tensors.
std::vector<float> floats(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kFloat).contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

TEST(ImageBridge, MatricesRoundTripForEveryDepthAndChannelCount) {
  struct Depth {
    int depth;
    DataTypeEnum type;
    ValueRangeEnum range;
  };
  // The element type and value range each depth must map to: only 8-bit matrices are tagged
  // ZERO_TO_255, and 16-bit, 32-bit float and 16-bit float ones are all tagged ZERO_TO_ONE.
  const Depth depths[] = {{CV_8U, KESTO_BYTE, ZERO_TO_255},
                          {CV_16U, SHORT, ZERO_TO_ONE},
                          {CV_32F, FLOAT_32, ZERO_TO_ONE},
                          {CV_16F, FLOAT_16, ZERO_TO_ONE}};
  for (const auto& d : depths) {
    for (int channels : {1, 3, 4}) {
      // The seed mixes the channel count and the depth, so each case draws different pixels.
      const cv::Mat m = randomMat(5, 7, CV_MAKETYPE(d.depth, channels), 11u * channels + d.depth);
      const KestoTensor t = cvMatToTensor(m, BGRA);
      const std::string what = std::to_string(d.depth) + "C" + std::to_string(channels);
      EXPECT_EQ(t.order, BCHW) << what;
      EXPECT_EQ(t.get_sizes(), (std::vector<int64_t>{1, channels, 5, 7})) << what;
      EXPECT_EQ(t.get_type(), d.type) << what;
      EXPECT_EQ(t.value_range, d.range) << what;
      EXPECT_EQ(t.color_format, BGRA) << what;
      // The tensor must own a copy; if it aliased the matrix buffer, it would dangle once the
      // matrix is released.
      EXPECT_NE(static_cast<void*>(m.data), t.tensor.data_ptr()) << what;
      EXPECT_TRUE(sameBytes(tensorToCvMat(t), m)) << what;
    }
  }
}

TEST(ImageBridge, ChannelsAreInterleavedInTheMatrix) {
  // arange over a 1×3×2×4 shape puts c*8 + y*4 + x at channel c, row y, column x, so every element
  // value is unique.
  const KestoTensor t(at::arange(24, at::kFloat).reshape({1, 3, 2, 4}), BCHW, RGB, ZERO_TO_ONE);
  const cv::Mat m = tensorToCvMat(t);
  ASSERT_EQ(m.type(), CV_32FC3);
  ASSERT_EQ(m.rows, 2);
  ASSERT_EQ(m.cols, 4);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(m.at<cv::Vec3f>(y, x)[c], c * 8 + y * 4 + x);
}

TEST(ImageBridge, SixteenBitPixelsStayUnsigned) {
  // 40000 and 65535 lie above the signed 16-bit maximum, so a signed reading anywhere in the path
  // would turn them negative.
  cv::Mat m(1, 3, CV_16UC1);
  m.at<uint16_t>(0, 0) = 0;
  m.at<uint16_t>(0, 1) = 40000;
  m.at<uint16_t>(0, 2) = 65535;
  const KestoTensor t = cvMatToTensor(m, R);
  EXPECT_EQ(t.get_type(), SHORT);
  EXPECT_EQ(floats(toType(t, FLOAT_32).tensor), (std::vector<float>{0, 40000, 65535}));
  // Widening to INT_32 and narrowing back must give the original bytes, so neither step
  // sign-extends nor clips the large values.
  EXPECT_TRUE(sameBytes(tensorToCvMat(toType(toType(t, INT_32), SHORT)), m));
}

TEST(ImageBridge, AViewIntoALargerMatrixCopiesItsOwnPixels) {
  const cv::Mat big = randomMat(9, 11, CV_8UC3, 3);
  // Rect(x=2, y=3, width=5, height=4) gives 4 rows of 5 pixels that keep the parent's 11-pixel row
  // stride, so the view is not continuous.
  const cv::Mat view = big(cv::Rect(2, 3, 5, 4));
  ASSERT_FALSE(view.isContinuous());
  const KestoTensor t = cvMatToTensor(view, BGR);
  EXPECT_EQ(t.get_sizes(), (std::vector<int64_t>{1, 3, 4, 5}));
  EXPECT_TRUE(sameBytes(tensorToCvMat(t), view));
  // The tensor is indexed batch, channel, row, column, so [0][2][3][4] is the third channel of the
  // matrix pixel at row 3, column 4.
  EXPECT_EQ(t.tensor[0][2][3][4].item<uint8_t>(), view.at<cv::Vec3b>(3, 4)[2]);
}

TEST(ImageBridge, RefusedTensors) {
  // Trace level records every message these expected strings list, including the first one of the
  // two-channel case.
  Logging::logger.setLoggingLevel(Logging::trace);
  const auto shown = [](const KestoTensor& t) {
    // Reports the channel count of the matrix built from the tensor, or the failure and its logged
    // messages.
    return outcome([&] { return std::to_string(tensorToCvMat(t).channels()); });
  };
  // A two-channel tensor is refused, because the conversion accepts no two-channel matrix.
  EXPECT_EQ(shown(KestoTensor(at::zeros({1, 2, 3, 3}), BCHW, AB, ZERO_TO_ONE)),
            "exception / 1 convert order BCHW to HWC / 4 cannot create cv mat with 2 channels"
            " / 4 cv::Mat creation error");
  // A 64-bit integer tensor has no matching OpenCV depth, so it is refused before any matrix is
  // built.
  EXPECT_EQ(shown(KestoTensor(at::zeros({1, 3, 3, 3}, at::kLong), BCHW, RGB, ZERO_TO_ONE)),
            "invalid_argument: wrong data format given / 4 cannot convert kesto datatype INT_64 to opencv");
  // A 64-bit float matrix is refused on the way in, and the message carries the numeric OpenCV
  // type.
  EXPECT_EQ(outcome([] { return std::to_string(cvMatToTensor(cv::Mat(2, 2, CV_64FC3), RGB).order); }),
            "invalid_argument: wrong data format given / 4 wrong opencv data format " + std::to_string(CV_64FC3));
}

TEST(ImageBridge, PrintsSizeAndValueRange) {
  cv::Mat m(2, 4, CV_32FC3);
  // The 24 floats run from -3 to 20, so the printed minimum and maximum are -3 and 20.
  for (int i = 0; i < 24; ++i) reinterpret_cast<float*>(m.data)[i] = static_cast<float>(i - 3);
  ::testing::internal::CaptureStdout();
  printCvMat(m);
  // Width is printed before height: 4 columns, 2 rows, 3 channels.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "w h c: 4 2 3\nmin val: -3\nmax val: 20\n");
}

TEST(ChannelCount, ReadsTheOrdersChannelDimension) {
  struct Case {
    OrderEnum order;
    std::vector<int64_t> sizes;
    int channels;
  };
  // BHW has no channel dimension and counts as 1 channel; BWHC and BHWC read the last dimension,
  // BC the second.
  const Case cases[] = {
      {BCHW, {1, 3, 4, 5}, 3}, {CHW, {4, 6, 5}, 4},  {HWC, {6, 5, 2}, 2},   {BHWC, {2, 64, 48, 3}, 3},
      {C, {7}, 7},             {BC, {2, 5}, 5},      {BWHC, {1, 5, 6, 4}, 4}, {BHW, {9, 8, 7}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getNumberOfChannels(KestoTensor(at::zeros(c.sizes), c.order, RGB, ZERO_TO_ONE)), c.channels)
        << orderName(c.order);

  Logging::logger.setLoggingLevel(Logging::trace);
  for (OrderEnum refused : {BTCHW, WC, TBCHW, UNKNOWN_ORDER}) {
    // The tensor is built with UNKNOWN_ORDER and then retagged, so it carries the refused order.
    // The message gives that order's integer value.
    KestoTensor t(at::zeros({1, 3, 4, 5, 6}), UNKNOWN_ORDER, RGB, ZERO_TO_ONE);
    t.order = refused;
    EXPECT_EQ(outcome([&] { return std::to_string(getNumberOfChannels(t)); }),
              "invalid_argument: order not implemented in get nchannels / 1 order: " +
                  std::to_string(static_cast<int>(refused)));
  }
  // A tensor whose rank is not its order's is refused, not read past or
  // answered with another dimension's size.
  const std::pair<std::vector<int64_t>, OrderEnum> misfits[] = {
      {{4, 5}, HWC}, {{4, 5}, BCHW}, {{1, 3, 4, 5, 6}, BCHW}, {{3, 4}, BHW}, {{2, 3}, C}};
  // Each misfit pairs an order with a tensor of a different rank. A rank-2 tensor tagged HWC, for
  // example, must fail rather than read a third dimension.
  for (const auto& [sizes, order] : misfits) {
    KestoTensor t(at::zeros(sizes), UNKNOWN_ORDER, RGB, ZERO_TO_ONE);
    t.order = order;
    EXPECT_EQ(outcome([&] { return std::to_string(getNumberOfChannels(t)); }),
              "invalid_argument: tensor rank does not fit its order / 4 a tensor of " + std::to_string(sizes.size()) +
                  " dimensions does not fit order " + orderName(order));
  }
}

TEST(ValueRange, ConvertsThroughZeroToOne) {
  struct Case {
    ValueRangeEnum from, to;
    std::vector<float> in, out;
  };
  // Each case converts through ZERO_TO_ONE. For example, 1.5 to ZERO_TO_255 gives 382.5 and -0.2
  // gives -51, both unclamped. To ZERO_TO_32768, 1.5 and -0.2 come out as 32768 and 0, and 0.5 as
  // 16384. A ZERO_TO_255 source turned to UNKNOWN_VALUE_RANGE is divided by 255, as for
  // ZERO_TO_ONE.
  const Case cases[] = {
      {ZERO_TO_ONE, ZERO_TO_255, {1.5f, -0.2f}, {382.5f, -51.0f}},
      {ZERO_TO_ONE, ZERO_TO_32768, {1.5f, -0.2f, 0.5f}, {32768.0f, 0.0f, 16384.0f}},
      {ZERO_TO_255, MINUS_ONE_TO_ONE, {0.0f, 127.5f, 255.0f}, {-1.0f, 0.0f, 1.0f}},
      {MINUS_ONE_TO_ONE, MINUS_0_5_TO_0_5, {-1.0f, 1.0f}, {-0.5f, 0.5f}},
      {MINUS_ONE_TO_ONE, ZERO_TO_255, {-1.0f, 0.0f, 1.0f}, {0.0f, 127.5f, 255.0f}},
      {ZERO_TO_255, UNKNOWN_VALUE_RANGE, {255.0f, 51.0f}, {1.0f, 0.2f}},
      {ZERO_TO_32768, ZERO_TO_ONE, {32768.0f, 16384.0f}, {1.0f, 0.5f}},
      {ZERO_TO_ONE, MINUS_0_5_TO_0_5, {0.0f, 1.0f}, {-0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    // A one-dimensional tensor tagged W, so the order plays no part in the arithmetic.
    const KestoTensor in(at::tensor(c.in), W, RGB, c.from);
    const KestoTensor out = convertValueRange(in, c.to);
    const std::string what = valueRangeName(c.from) + " -> " + valueRangeName(c.to);
    EXPECT_EQ(out.value_range, c.to) << what;
    EXPECT_EQ(out.get_type(), FLOAT_32) << what;
    EXPECT_EQ(out.order, W) << what;
    const auto got = floats(out.tensor);
    ASSERT_EQ(got.size(), c.out.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << what << " [" << i << "]";
    // The input is taken by const reference and must keep its own range tag.
    EXPECT_EQ(in.value_range, c.from) << "the argument is not changed";
  }
  // A FLOAT_16 tensor stays FLOAT_16, while the cases above, which start as FLOAT_32 tensors, come
  // back as FLOAT_32.
  const KestoTensor half(at::tensor({0.0f, 255.0f}).to(at::kHalf), W, RGB, ZERO_TO_255);
  EXPECT_EQ(convertValueRange(half, ZERO_TO_ONE).get_type(), FLOAT_16);
}

TEST(ValueRange, IntegerTensors) {
  struct Case {
    at::Tensor in;
    ValueRangeEnum from, to;
    DataTypeEnum type;
    std::vector<float> out;
  };
  const auto bytes = [](std::vector<int> v) { return at::tensor(v).to(at::kByte); };
  // SHORT tensors are made with castElements, as the library stores them, rather than with a plain
  // ATen conversion.
  const auto shorts = [](std::vector<int> v) { return castElements(at::tensor(v), SHORT); };
  // Examples: bytes 0, 1, 2 scaled by 255 give 0, 255 and 510, and 510 is clamped to 255. A byte
  // of 200 from ZERO_TO_32768 gives 200/32768*255 ≈ 1.56, truncated to 1. A SHORT of 65535 gives
  // 65535/32768*255 ≈ 509.99, truncated to 509. For INT_32, 16777216*255 overflows, and the result
  // 2147483520 is the largest float32 value below 2^31.
  const Case cases[] = {
      // Fractional targets come back as FLOAT_32, not cut to 0 and 1.
      {bytes({0, 51, 255}), ZERO_TO_255, ZERO_TO_ONE, FLOAT_32, {0.0f, 0.2f, 1.0f}},
      {bytes({0, 255}), ZERO_TO_255, MINUS_ONE_TO_ONE, FLOAT_32, {-1.0f, 1.0f}},
      {bytes({0, 255}), ZERO_TO_255, MINUS_0_5_TO_0_5, FLOAT_32, {-0.5f, 0.5f}},
      {shorts({16384, 65535}), ZERO_TO_32768, ZERO_TO_ONE, FLOAT_32, {0.5f, 65535.0f / 32768.0f}},
      {at::tensor({255}), ZERO_TO_255, ZERO_TO_ONE, FLOAT_32, {1.0f}},
      // Integer targets keep the type, clamped to it before the truncation.
      {bytes({0, 1, 2}), ZERO_TO_ONE, ZERO_TO_255, KESTO_BYTE, {0.0f, 255.0f, 255.0f}},
      {bytes({200}), ZERO_TO_32768, ZERO_TO_255, KESTO_BYTE, {1.0f}},
      {shorts({300, 1}), ZERO_TO_ONE, ZERO_TO_255, SHORT, {65535.0f, 255.0f}},
      {shorts({65535}), ZERO_TO_32768, ZERO_TO_255, SHORT, {509.0f}},
      {at::tensor({1 << 24}), ZERO_TO_ONE, ZERO_TO_255, INT_32, {2147483520.0f}},
      // An unknown range leaves the integer grid as well.
      {bytes({255}), ZERO_TO_255, UNKNOWN_VALUE_RANGE, FLOAT_32, {1.0f}},
      {bytes({51}), ZERO_TO_255, UNKNOWN_VALUE_RANGE, FLOAT_32, {0.2f}},
  };
  for (const auto& c : cases) {
    const KestoTensor out = convertValueRange(KestoTensor(c.in, W, R, c.from), c.to);
    const std::string what = dataTypeName(scalarTypeToDataType(c.in.scalar_type())) + " " +
                             valueRangeName(c.from) + " -> " + valueRangeName(c.to);
    EXPECT_EQ(out.get_type(), c.type) << what;
    EXPECT_EQ(out.value_range, c.to) << what;
    // SHORT results are read through castElements, so values above 32767 come back as the unsigned
    // numbers the expectations hold.
    const auto got = floats(c.type == SHORT ? castElements(out.tensor, FLOAT_32) : out.tensor);
    ASSERT_EQ(got.size(), c.out.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << what << " [" << i << "]";
  }
}

TEST(ValueRange, UnchangedAndRefused) {
  const KestoTensor bytes(at::tensor({3, 7}).to(at::kByte), W, R, ZERO_TO_255);
  const KestoTensor same = convertValueRange(bytes, ZERO_TO_255);
  // Converting to the range a tensor already has returns the very same tensor object, with no
  // copy.
  EXPECT_TRUE(same.tensor.is_same(bytes.tensor));
  KestoTensor unknown = bytes;
  unknown.value_range = UNKNOWN_VALUE_RANGE;
  // A source tagged UNKNOWN_VALUE_RANGE is not converted: the data object and the tag both come
  // back unchanged.
  const KestoTensor kept = convertValueRange(unknown, ZERO_TO_ONE);
  EXPECT_TRUE(kept.tensor.is_same(bytes.tensor));
  EXPECT_EQ(kept.value_range, UNKNOWN_VALUE_RANGE);

  Logging::logger.setLoggingLevel(Logging::trace);
  // `to` is an int, so values outside the enum, such as 7, can be passed in.
  const auto convert = [](ValueRangeEnum from, int to) {
    return outcome([&] {
      return valueRangeName(convertValueRange(KestoTensor(at::ones({2}), W, R, from), ValueRangeEnum(to)).value_range);
    });
  };
  // MINUS_0_5_TO_0_5 is accepted only as a target. The cast to FLOAT_32 is logged before the
  // refusal, so the float conversion precedes the source check.
  EXPECT_EQ(convert(MINUS_0_5_TO_0_5, ZERO_TO_ONE),
            "invalid_argument: norm error / 1 convert MINUS_0_5_TO_0_5 to ZERO_TO_ONE"
            " / 1 tensor now has format FLOAT_32 / 4 cannot convert from MINUS_0_5_TO_0_5 (5)");
  // An out-of-enum source has an empty name, which leaves a double space in the message.
  EXPECT_EQ(convert(ValueRangeEnum(9), ZERO_TO_ONE),
            "invalid_argument: norm error / 1 convert  to ZERO_TO_ONE / 1 tensor now has format FLOAT_32"
            " / 4 cannot convert from  (9)");
  EXPECT_EQ(convert(ZERO_TO_255, 7),
            "invalid_argument: norm error / 1 convert ZERO_TO_255 to  / 1 tensor now has format FLOAT_32"
            " / 4 cannot convert to 7");
  // On success the result name comes first, and the FLOAT_32 message is logged twice on the path
  // from ZERO_TO_ONE to ZERO_TO_255.
  EXPECT_EQ(convert(ZERO_TO_ONE, ZERO_TO_255),
            "ZERO_TO_255 / 1 convert ZERO_TO_ONE to ZERO_TO_255 / 1 tensor now has format FLOAT_32"
            " / 1 tensor now has format FLOAT_32");
}

TEST(ValueRange, SmallHelpers) {
  // scalarMinusTensor computes scalar minus each element: 1 - 0.25 = 0.75 and 1 - 1 = 0.
  EXPECT_EQ(floats(scalarMinusTensor(1, at::tensor({0.25f, 1.0f}))), (std::vector<float>{0.75f, 0.0f}));
  // An integer tensor keeps its integer type instead of being promoted to float.
  EXPECT_EQ(scalarMinusTensor(3, at::tensor({1, 2})).scalar_type(), at::kInt);

  Logging::logger.setLoggingLevel(Logging::trace);
  // Captures log lines while it lives, so logMinMax's single message can be compared.
  Logging::CaptureLog log;
  logMinMax(KestoTensor(at::tensor({1, -2, 4}), W, R, ZERO_TO_255));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"min / max: -2 4"});
}

}  // namespace
}  // namespace kesto::ml_core
