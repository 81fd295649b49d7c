// Resizing, blurring, smoothing, motion blur and 3D lookup tables against
// OpenCV where both define the operation, and the rules of their own
// (modes, kernel sizes, sigma, single-precision steps, table layout, the
// cube file text).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "failure.h"
#include "image/full/blur.h"
#include "image/full/lut_cube.h"
#include "image/full/resize.h"
#include "logsink/capture_sink.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::failureOf;
using kesto::testing::outcome;

// A seeded float image of `channels` channels in [0, 1).
cv::Mat randomImage(int rows, int cols, int channels, unsigned seed) {
  // Seeding cv::RNG makes every run fill the same pixels, so a failing case reproduces;
  // CV_32FC(channels) gives float32 with any channel count.
  cv::Mat m(rows, cols, CV_32FC(channels));
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0.0f, 1.0f);
  return m;
}

// Only a three-channel matrix is tagged RGB; every other channel count, including one, two and
// four, is tagged R.
KestoTensor toTensor(const cv::Mat& m) { return cvMatToTensor(m, m.channels() == 3 ? RGB : R); }

// Largest absolute difference between a tensor and a matrix of the same
// height, width and channels.
double maxDifference(const KestoTensor& t, const cv::Mat& m) {
  // The tensor goes back through tensorToCvMat so both sides are OpenCV matrices in the same
  // layout before they are compared.
  const cv::Mat got = tensorToCvMat(t);
  // A size or channel mismatch returns 1e9 instead of calling cv::norm on unlike matrices, so the
  // caller's EXPECT_LT fails with a number rather than an OpenCV error.
  if (got.size() != m.size() || got.channels() != m.channels()) return 1e9;
  // NORM_INF of the difference is the largest absolute per-element gap over all pixels and
  // channels.
  return cv::norm(got, m, cv::NORM_INF);
}

std::string sizesOf(const at::Tensor& t) {
  std::ostringstream s;
  // ATen prints sizes in brackets with comma separators, which gives the "[1, 3, 50, 100]" text
  // the tests compare against.
  s << t.sizes();
  return s.str();
}

TEST(Resize, MatchesOpenCvWhereBothDefineTheMode) {
  const cv::Mat image = randomImage(12, 16, 3, 1);
  struct Case {
    int mode;
    int cv_mode;
    int rows;
    int cols;
  };
  // From 12x16 the cases shrink by two, grow by two, and mix directions: 17x9 makes rows taller
  // and columns narrower. The area mode is only checked on whole-factor shrinks, by two (6x8) and
  // by four (3x4).
  const Case cases[] = {
      {INTERP_NEAREST, cv::INTER_NEAREST, 6, 8},   {INTERP_NEAREST, cv::INTER_NEAREST, 24, 32},
      {INTERP_BILINEAR, cv::INTER_LINEAR, 6, 8},   {INTERP_BILINEAR, cv::INTER_LINEAR, 24, 32},
      {INTERP_BILINEAR, cv::INTER_LINEAR, 17, 9},  {INTERP_BICUBIC, cv::INTER_CUBIC, 24, 32},
      {INTERP_BICUBIC, cv::INTER_CUBIC, 6, 8},     {INTERP_BICUBIC, cv::INTER_CUBIC, 19, 23},
      {INTERP_AREA, cv::INTER_AREA, 6, 8},         {INTERP_AREA, cv::INTER_AREA, 3, 4},
  };
  for (const auto& c : cases) {
    cv::Mat want;
    cv::resize(image, want, cv::Size(c.cols, c.rows), 0, 0, c.cv_mode);
    // The two false arguments turn off align_corners and antialiasing, which matches cv::resize's
    // pixel-centre sampling.
    const KestoTensor got = resizeTensor(toTensor(image), {c.rows, c.cols}, c.mode, false, false);
    EXPECT_LT(maxDifference(got, want), 1e-4) << "mode " << c.mode << " to " << c.rows << "x" << c.cols;
  }
}

TEST(Resize, OrdersTagsAntialiasAndFactor) {
  Logging::CaptureLog capture;
  // Debug level is needed for the antialias line to reach the capture at all.
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::debug);
  const KestoTensor image(at::rand({1, 3, 100, 200}), BCHW, RGB, ZERO_TO_255);
  const KestoTensor small = resizeTensor(image, {50, 100}, INTERP_BILINEAR, false, true);
  EXPECT_EQ(sizesOf(small.tensor), "[1, 3, 50, 100]");
  EXPECT_EQ(small.order, BCHW);
  EXPECT_EQ(small.color_format, RGB);
  EXPECT_EQ(small.value_range, ZERO_TO_255);
  // The logged line carries the input sizes, so it shows which tensor took the antialiased path.
  EXPECT_TRUE(capture.contains("antialias (1, 3, 100, 200, )"));
  // Bilinear with antialias must equal ATen's antialiased kernel exactly. The next check shows
  // that the flag really changes the values.
  EXPECT_TRUE(at::allclose(small.tensor, at::_upsample_bilinear2d_aa(image.tensor, {50, 100}, false, {}, {})));
  EXPECT_FALSE(at::allclose(small.tensor, resizeTensor(image, {50, 100}, INTERP_BILINEAR, false, false).tensor));

  capture.clear();
  const KestoTensor nearest = resizeTensor(image, {50, 100}, INTERP_NEAREST, false, true);
  // Nearest mode ignores the antialias flag: no antialias line is logged.
  EXPECT_TRUE(capture.lines().empty() || !capture.contains("antialias (1, 3, 100, 200, )"));
  // Halving 100x200 with nearest picks source rows and columns 0, 2, 4 and so on, which is the
  // stride-2 slice starting at zero.
  EXPECT_TRUE(at::equal(nearest.tensor, image.tensor.index({at::indexing::Slice(), at::indexing::Slice(),
                                                            at::indexing::Slice(0, 100, 2),
                                                            at::indexing::Slice(0, 200, 2)})));

  // An HWC input stays HWC with its channels last; the true argument here is align_corners, which
  // bicubic accepts.
  const KestoTensor hwc(at::rand({100, 200, 3}), HWC, RGB, ZERO_TO_ONE);
  const KestoTensor resized = resizeTensor(hwc, {50, 100}, INTERP_BICUBIC, true, false);
  EXPECT_EQ(sizesOf(resized.tensor), "[50, 100, 3]");
  EXPECT_EQ(resized.order, HWC);

  const KestoTensor odd(at::rand({1, 3, 101, 201}), BCHW, RGB, ZERO_TO_ONE);
  // Scaled sizes are truncated: 101 * 0.5 = 50.5 gives 50 and 201 * 0.5 = 100.5 gives 100. At 1.5,
  // 151.5 and 301.5 give 151 and 301.
  EXPECT_EQ(sizesOf(interpolateTensor(odd, INTERP_BILINEAR, false, false, 0.5f).tensor), "[1, 3, 50, 100]");
  EXPECT_EQ(sizesOf(interpolateTensor(odd, INTERP_AREA, false, false, 1.5f).tensor), "[1, 3, 151, 301]");
  // The product is taken in single precision: 0.7f * 10 is 7.0000005, 7.
  EXPECT_EQ(scaledSizes(10, 100, 0.7f), (std::vector<int64_t>{7, 70}));
}

TEST(Resize, RefusedModes) {
  const KestoTensor image(at::rand({1, 3, 8, 8}), BCHW, RGB, ZERO_TO_ONE);
  // The factory returns a callable that yields "resized" when no exception is thrown, so outcome
  // and failureOf can tell success from each kind of refusal.
  const auto resize = [&](int mode, bool align_corners) {
    return [=] {
      resizeTensor(image, {4, 4}, mode, align_corners, false);
      return std::string("resized");
    };
  };
  EXPECT_EQ(outcome(resize(INTERP_PIL_BICUBIC, false)), "exception / 4 do not use pil bicubic anymore");
  // Mode numbers outside the known ones all give invalid_argument, with the number itself at the
  // end of the message.
  for (int mode : {7, -1, 100}) {
    EXPECT_EQ(outcome(resize(mode, false)),
              "invalid_argument: unknown interpolation mode / 4 unknown interpolation mode " + std::to_string(mode));
  }
  struct Refusal {
    int mode;
    bool align_corners;
    const char* text;
  };
  // These refusals come from ATen's own interpolation checks, not from resizeTensor. They show as
  // kind "other" and are matched by substring only. Linear needs 3D and trilinear needs 5D input,
  // and align_corners is refused for nearest and area.
  const Refusal library[] = {
      {INTERP_LINEAR, false, "Got 4D input, but linear mode needs 3D input"},
      {INTERP_TRILINEAR, false, "Got 4D input, but trilinear mode needs 5D input"},
      {INTERP_NEAREST, true, "align_corners option can only be set with the interpolating modes"},
      {INTERP_AREA, true, "align_corners option can only be set with the interpolating modes"},
  };
  for (const auto& r : library) {
    const auto f = failureOf(resize(r.mode, r.align_corners));
    EXPECT_EQ(f.kind, "other") << r.mode;
    EXPECT_NE(f.what.find(r.text), std::string::npos) << f.what;
  }
  // Bilinear with align_corners is the accepted counterpart of those refusals.
  EXPECT_EQ(outcome(resize(INTERP_BILINEAR, true)), "resized");
}

TEST(GaussianWeights, KernelsAndSigma) {
  // Relative to a centre weight of 1, the outer weight of the size-3, size-4 and size-5 kernels is
  // exp(-9/4). Each expected vector divides by its own sum, so every kernel adds up to one.
  const double w = std::exp(-9.0 / 4.0);
  struct Case {
    int size;
    std::vector<double> expected;
  };
  const double a = std::exp(-2.25 / 4.0);  // taps at +-1.5 for size 5
  // Sizes that are zero or negative are not refused: 0 gives the two-tap halves, like 2, and -1
  // gives the single tap, like 1.
  const Case cases[] = {
      {3, {w / (1 + 2 * w), 1 / (1 + 2 * w), w / (1 + 2 * w)}},
      {4, {w / (2 + 2 * w), 1 / (2 + 2 * w), 1 / (2 + 2 * w), w / (2 + 2 * w)}},
      {5, {w / (1 + 2 * w + 2 * a), a / (1 + 2 * w + 2 * a), 1 / (1 + 2 * w + 2 * a), a / (1 + 2 * w + 2 * a),
           w / (1 + 2 * w + 2 * a)}},
      {1, {1.0}},
      {2, {0.5, 0.5}},
      {0, {0.5, 0.5}},
      {-1, {1.0}},
  };
  for (const auto& c : cases) {
    const auto got = gaussianKernel1D(c.size, 1.0);
    ASSERT_EQ(got.size(), c.expected.size()) << c.size;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.size << " " << i;
  }
  // Worked value: exp(-2.25) is about 0.1054, and 1 / (1 + 2 * 0.1054) is about 0.8259 for the
  // size-3 centre.
  EXPECT_NEAR(gaussianKernel1D(3, 1.0)[1], 0.8259, 1e-4);
  // The extreme sizes: no overflow; the largest kernel and no longer.
  EXPECT_EQ(gaussianKernel1D(INT_MIN, 1.0), (std::vector<double>{0.5, 0.5}));
  // 65535 taps are the largest kernel accepted; anything larger, up to INT_MAX, is refused with
  // invalid_argument and the exact size in the message.
  EXPECT_EQ(gaussianKernel1D(65535, 1.0).size(), 65535u);
  for (const int size : {65536, INT_MAX - 1, INT_MAX}) {
    const auto refused = kesto::testing::failureOf([&] { gaussianKernel1D(size, 1.0); });
    EXPECT_EQ(refused.kind, "invalid_argument") << size;
    EXPECT_EQ(refused.what, "kernel size " + std::to_string(size) + " is larger than 65535") << size;
  }
  // Sigma in single precision.
  const std::pair<int, float> sigmas[] = {{3, 0.8f}, {5, 1.1f}, {1, 0.5f}, {7, 1.4f}, {15, 2.6f}};
  // The expected sigmas fit 0.3 * ((k - 1) / 2 - 1) + 0.8; for k = 5 that is 0.3 * 1 + 0.8 = 1.1.
  // EXPECT_FLOAT_EQ allows a few ULPs.
  for (const auto& [k, sigma] : sigmas) EXPECT_FLOAT_EQ(sigmaForKernelSize(k), sigma) << k;
  // The tensor weights: 2 * (k / 2) + 1 taps exp(-x^2 / (2 sigma^2)), normalised.
  const at::Tensor five = gaussianKernelTensor(5, at::kCPU, at::kDouble, 1.1f);
  // s is 2 sigma squared, formed in float as the tensor kernel does and only then widened. Here
  // one is the weight for taps at plus or minus 1 and two for plus or minus 2.
  const double s = static_cast<double>((1.1f + 1.1f) * 1.1f);
  const double one = std::exp(-1 / s);
  const double two = std::exp(-4 / s);
  const double sum = 1 + 2 * one + 2 * two;
  EXPECT_TRUE(at::allclose(five, at::tensor({two / sum, one / sum, 1 / sum, one / sum, two / sum}, at::kDouble)));
  // An even size is raised to an odd tap count: 2 * (4 / 2) + 1 = 5.
  EXPECT_EQ(gaussianKernelTensor(4, at::kCPU, at::kFloat, 1.0f).numel(), 5);
}

TEST(GaussianBlur, MatchesOpenCvWithReplicatedEdges) {
  const cv::Mat image = randomImage(20, 30, 3, 2);
  for (int k : {3, 5, 7, 15}) {
    cv::Mat want;
    const double sigma = sigmaForKernelSize(k);
    // OpenCV gets the same sigma on both axes and replicated borders, the edge rule gaussianBlur
    // is held to.
    cv::GaussianBlur(image, want, cv::Size(k, k), sigma, sigma, cv::BORDER_REPLICATE);
    const KestoTensor got = gaussianBlur(toTensor(image), k);
    EXPECT_LT(maxDifference(got, want), 1e-5) << k;
    EXPECT_EQ(got.color_format, RGB);
  }
  const KestoTensor image_tensor = toTensor(image);
  // Kernel size 1 is a single unit tap, so the blur returns the input values.
  EXPECT_TRUE(at::allclose(gaussianBlur(image_tensor, 1).tensor, image_tensor.tensor));
  // A constant plane stays constant because the weights sum to one and replicated edges add no
  // other value. The value range tag survives, even a signed one.
  const KestoTensor constant(at::full({1, 2, 9, 7}, 0.25), BCHW, ARBITRARY_CHANNELS, MINUS_ONE_TO_ONE);
  const KestoTensor blurred = gaussianBlur(constant, 5);
  EXPECT_TRUE(at::allclose(blurred.tensor, constant.tensor));
  EXPECT_EQ(blurred.value_range, MINUS_ONE_TO_ONE);
  // Whole numbers are refused by the convolution.
  EXPECT_NE(failureOf([] { gaussianBlur(KestoTensor(at::ones({1, 1, 4, 4}, at::kInt), BCHW, R, ZERO_TO_255), 3); }).kind,
            "none");
}

// The row filter against the two grouped convolutions it replaces: image
// sizes from one pixel to several strips per plane, one to four channels,
// batches, both float types, channel-first views that are not contiguous.
TEST(GaussianBlur, RowFilterMatchesConvolutionForm) {
  struct Shape {
    std::vector<int64_t> sizes;
    OrderEnum order;
  };
  // The shapes cover one pixel, one row, one column, four channels, a batch of two, tall planes
  // (301 and 700 rows), and a 3D CHW tensor. Kernels up to 31 are wider than most of these planes,
  // so the edge rule is exercised heavily.
  const Shape shapes[] = {
      {{1, 1, 1, 1}, BCHW},   {{1, 3, 1, 9}, BCHW},   {{1, 2, 7, 1}, BCHW}, {{1, 4, 3, 3}, BCHW},
      {{2, 3, 20, 30}, BCHW}, {{1, 3, 301, 97}, BCHW}, {{3, 17, 11}, CHW},  {{1, 1, 700, 5}, BCHW},
  };
  // Seeding makes the random images, and so any mismatch, repeat from run to run.
  at::manual_seed(3);
  for (const auto type : {at::kFloat, at::kDouble}) {
    // Float tolerance is looser because the two forms add the same products in different orders.
    const double tolerance = type == at::kFloat ? 2e-6 : 1e-13;
    for (const auto& shape : shapes) {
      const KestoTensor image(at::rand(shape.sizes, at::TensorOptions().dtype(type)), shape.order,
                              ARBITRARY_CHANNELS, ZERO_TO_ONE);
      for (int k : {1, 3, 5, 15, 31}) {
        const KestoTensor fast = gaussianBlur(image, k);
        const KestoTensor reference = gaussianBlurByConvolution(image, k);
        ASSERT_EQ(fast.tensor.sizes(), image.tensor.sizes());
        EXPECT_EQ(fast.tensor.scalar_type(), type);
        EXPECT_EQ(fast.order, shape.order);
        EXPECT_LE((fast.tensor - reference.tensor).abs().max().item<double>(), tolerance)
            << sizesOf(image.tensor) << " k " << k << " " << type;
      }
    }
  }
  // A channel-first view of channels-last memory, and a slice with strides.
  const at::Tensor wide = at::rand({1, 6, 40, 50});
  // The first tensor keeps channel-first sizes over channels-last memory; the second takes
  // channels 1 to 3 of 6 and so has strides that skip data. Both must match the convolution form.
  for (const at::Tensor& t : {wide.contiguous(at::MemoryFormat::ChannelsLast), wide.narrow(1, 1, 3)}) {
    const KestoTensor image(t, BCHW, RGB, ZERO_TO_ONE);
    EXPECT_LE((gaussianBlur(image, 7).tensor - gaussianBlurByConvolution(image, 7).tensor).abs().max().item<double>(),
              2e-6);
  }
  // A recorded gradient and a kernel size the convolution refuses take the
  // convolution form.
  const at::Tensor leaf = at::rand({1, 2, 9, 9}).requires_grad_(true);
  const at::Tensor blurred = gaussianBlur(KestoTensor(leaf, BCHW, ARBITRARY_CHANNELS, ZERO_TO_ONE), 5).tensor;
  // The result still requires a gradient, so the autograd graph through the blur is kept.
  EXPECT_TRUE(blurred.requires_grad());
  // Called directly, an even size such as 4 fails. The GaussianBlurOp node in the node-run tests
  // instead treats 4 as 5.
  EXPECT_NE(failureOf([] { gaussianBlur(KestoTensor(at::rand({1, 1, 8, 8}), BCHW, R, ZERO_TO_ONE), 4); }).kind, "none");
}

TEST(Smooth1D2Channels, MatchesOpenCvFilterWithZeroEdges) {
  // The sizes read as time, track and channel: 12 steps of 3 tracks with 2 channels, smoothed
  // along the first axis.
  const at::Tensor sequence = at::rand({12, 3, 2});
  for (int width : {1, 3, 4, 5, 9}) {
    const KestoTensor got = smooth1D2Channels(KestoTensor(sequence, HWC, ARBITRARY_CHANNELS, ZERO_TO_ONE), width);
    EXPECT_EQ(sizesOf(got.tensor), "[12, 3, 2]");
    // The sizes are unchanged, but the result is tagged CHW whatever the input order was.
    EXPECT_EQ(got.order, CHW);
    const auto weights = gaussianKernel1D(width, 1.0);
    cv::Mat kernel(1, width, CV_32F);
    for (int i = 0; i < width; ++i) kernel.at<float>(0, i) = static_cast<float>(weights[i]);
    for (int track = 0; track < 3; ++track) {
      for (int channel = 0; channel < 2; ++channel) {
        cv::Mat row(1, 12, CV_32F);
        for (int t = 0; t < 12; ++t) row.at<float>(0, t) = sequence[t][track][channel].item<float>();
        cv::Mat want;
        // filter2D correlates with the anchor at (width - 1) / 2 and pads with zeros. For width 4
        // the anchor is 1, so one tap lies before the sample and two after.
        cv::filter2D(row, want, CV_32F, kernel, cv::Point((width - 1) / 2, 0), 0, cv::BORDER_CONSTANT);
        for (int t = 0; t < 12; ++t) {
          EXPECT_NEAR(got.tensor[t][track][channel].item<float>(), want.at<float>(0, t), 1e-5)
              << width << " " << track << " " << channel << " " << t;
        }
      }
    }
  }
  // Width 1 hands the sequence back unchanged whatever colour tag the input carries.
  EXPECT_TRUE(at::allclose(smooth1D2Channels(KestoTensor(sequence, HWC, R, ZERO_TO_ONE), 1).tensor, sequence));
}

// The splatting spelled out pixel by pixel.
at::Tensor splatReference(const at::Tensor& image, const at::Tensor& field, int samples, double count_fac) {
  // Only batch 0 is read. acc holds each channel's weighted sum at every target pixel and sum
  // holds the total weight there.
  const int64_t C = image.size(1), H = image.size(2), W = image.size(3);
  std::vector<double> acc(C * H * W, 0.0), sum(H * W, 0.0);
  // With a single sample, m = 2 keeps the divisor at 1, so that sample sits at t = -1 instead of
  // dividing by zero. Three samples give t = -1, 0 and 1.
  const int m = std::max(samples, 2);
  for (int i = 0; i < samples; ++i) {
    // The sample position is worked out in float to match single-precision stepping.
    const double t = static_cast<double>((static_cast<float>(i) / static_cast<float>(m - 1)) * 2.0f - 1.0f);
    for (int64_t y = 0; y < H; ++y) {
      for (int64_t x = 0; x < W; ++x) {
        const double vx = field[0][0][y][x].item<double>(), vy = field[0][1][y][x].item<double>();
        // The weight grows with vector length times count_fac and is never below 1; count_fac 0
        // gives every splat weight 1.
        const double w = std::sqrt(vx * vx + vy * vy) * count_fac + 1.0;
        // nearbyint rounds halves to even under the default rounding mode, and the clamp puts any
        // target outside the plane on the nearest border pixel.
        const int64_t tx = std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(x + t * vx)), 0, W - 1);
        const int64_t ty = std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(y + t * vy)), 0, H - 1);
        for (int64_t c = 0; c < C; ++c) acc[(c * H + ty) * W + tx] += image[0][c][y][x].item<double>() * w;
        sum[ty * W + tx] += w;
      }
    }
  }
  // Starting from a copy, a pixel that no splat reaches keeps its own value.
  at::Tensor out = image.to(at::kDouble).clone();
  for (int64_t c = 0; c < C; ++c)
    for (int64_t p = 0; p < H * W; ++p)
      if (sum[p] > 0) out[0][c][p / W][p % W] = acc[c * H * W + p] / std::max(sum[p], 1.0);
  return out.to(at::kFloat);
}

TEST(VectorBlur, SplatsAlongEachVector) {
  const at::Tensor image = at::rand({1, 3, 10, 12});
  const KestoTensor img(image, BCHW, RGB, ZERO_TO_255);
  // Whole-pixel vectors, so no position lands on a rounding tie.
  const at::Tensor field = at::randint(-3, 4, {1, 2, 10, 12}).to(at::kFloat);
  const KestoTensor vectors(field, BCHW, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
  struct Case {
    int samples;
    double count_fac;
  };
  // The cases cover one sample (t = -1 only), two (the ends), three and four, with and without
  // speed weighting.
  for (const auto& c : {Case{3, 0.5}, Case{1, 0.0}, Case{4, 2.0}, Case{2, 0.0}}) {
    const KestoTensor got = vectorBlurForward(img, vectors, c.samples, 1, c.count_fac, 0.0);
    EXPECT_TRUE(at::allclose(got.tensor, splatReference(image, field, c.samples, c.count_fac), 1e-5, 1e-5))
        << c.samples;
    EXPECT_EQ(got.order, BCHW);
    EXPECT_EQ(got.color_format, RGB);
    EXPECT_EQ(got.value_range, ZERO_TO_255);  // the values keep the image's scale
    EXPECT_EQ(got.tensor.scalar_type(), at::kFloat);
  }
  // A zero field and no samples leave the image as it is, in float.
  const KestoTensor still(at::zeros({1, 2, 10, 12}), BCHW, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
  const KestoTensor doubled(image.to(at::kDouble), BCHW, RGB, ZERO_TO_ONE);
  for (int samples : {0, 1, 5}) {
    const KestoTensor got = vectorBlurForward(doubled, still, samples, 0, 1.0, 0.0);
    EXPECT_EQ(got.tensor.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::allclose(got.tensor, image)) << samples;
  }
  // One pixel pushed far outside lands on the nearest border pixel.
  at::Tensor one = at::zeros({1, 2, 10, 12});
  // Channel 0 is the x component: pixel (4, 5) with x = 100 and one sample at t = -1 aims at
  // column 5 - 100 = -95, which is clamped to column 0 of row 4.
  one[0][0][4][5] = 100.0;
  const KestoTensor far = vectorBlurForward(img, KestoTensor(one, BCHW, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE), 1,
                                            0, 0.0, 0.0);
  EXPECT_TRUE(at::allclose(far.tensor, splatReference(image, one, 1, 0.0)));
  // The field is pre-blurred with an odd kernel of filter_percentage of its height.
  const KestoTensor soft = vectorBlurForward(img, vectors, 3, 0, 0.5, 0.25);  // k = 2 -> 3
  const KestoTensor by_hand = vectorBlurForward(img, gaussianBlur(vectors, 3), 3, 0, 0.5, 0.0);
  EXPECT_TRUE(at::allclose(soft.tensor, by_hand.tensor));
  const KestoTensor none = vectorBlurForward(img, vectors, 3, 0, 0.5, 0.15);  // k = 1: no blur
  EXPECT_TRUE(at::allclose(none.tensor, vectorBlurForward(img, vectors, 3, 0, 0.5, 0.0).tensor));
}

TEST(LutCube, IdentityTableLayout) {
  const KestoTensor two = identityLutCube(2);
  // The red index is the batch axis, the three outputs are the channels, green is the rows and
  // blue the columns.
  EXPECT_EQ(sizesOf(two.tensor), "[2, 3, 2, 2]");
  EXPECT_EQ(two.order, BCHW);
  EXPECT_EQ(two.color_format, RGB);
  EXPECT_EQ(two.value_range, UNKNOWN_VALUE_RANGE);
  EXPECT_EQ(two.tensor.scalar_type(), at::kFloat);
  // Batch r, row g, column b holds (r, g, b) * s.
  const KestoTensor five = identityLutCube(5);
  // The step 1 / (n - 1) is taken in float, and the expected values use the same product, so exact
  // equality holds.
  const float s = 1.0f / 4.0f;
  for (int r = 0; r < 5; ++r)
    for (int g = 0; g < 5; ++g)
      for (int b = 0; b < 5; ++b)
        for (int k = 0; k < 3; ++k) {
          const int index = k == 0 ? r : k == 1 ? g : b;
          ASSERT_EQ(five.tensor[r][k][g][b].item<float>(), static_cast<float>(index) * s);
        }
  // Batch 1, then green 0, then blue 1, picks the entry for (r, g, b) = (1, 0, 1), whose value is
  // (1, 0, 1) at step 1.
  EXPECT_TRUE(at::equal(two.tensor[1].select(1, 0).select(1, 1), at::tensor({1.0f, 0.0f, 1.0f})));
  // A one-entry table cannot divide by n - 1 = 0, so it holds 0.5 in every channel.
  EXPECT_TRUE(at::equal(identityLutCube(1).tensor, at::full({1, 3, 1, 1}, 0.5f)));
  // Single-precision steps: 1/32 * 31 is not rounded to a double's value.
  EXPECT_EQ(identityLutCube(33).tensor[31][0][0][0].item<float>(), 31.0f * (1.0f / 32.0f));
  // Size 0 yields an empty table with the usual four-axis layout; -1 fails.
  EXPECT_EQ(sizesOf(identityLutCube(0).tensor), "[0, 3, 0, 0]");
  EXPECT_NE(failureOf([] { identityLutCube(-1); }).kind, "none");

  const KestoTensor colour = lutCubeColor(3, 2, 0, 1, CPU);
  // In a size-3 table the step is 0.5: indices (2, 0, 1) give (1, 0, 0.5), returned as a plain
  // three-value tensor tagged C.
  EXPECT_TRUE(at::equal(colour.tensor, at::tensor({1.0f, 0.0f, 0.5f})));
  EXPECT_EQ(colour.order, C);
  EXPECT_TRUE(at::equal(lutCubeColor(1, 0, 0, 0, CPU).tensor, at::full({3}, 0.5f)));
}

class LutFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder, named by process id and test name, so parallel runs and
    // sibling tests do not share files.
    folder = std::filesystem::temp_directory_path() /
             ("kesto_lut_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  // TearDown removes the folder and everything in it, including files left by a failed write.
  void TearDown() override { std::filesystem::remove_all(folder); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The table as saveLutCube reads it: BHWC, contiguous.
  static at::Tensor asTable(const KestoTensor& lut) { return lut.tensor.permute({0, 2, 3, 1}).contiguous(); }

  std::filesystem::path folder;
};

TEST_F(LutFile, WritesTheCubeText) {
  const auto path = folder / "two.cube";
  // The file is four header lines and then one line per entry with red changing fastest, then
  // green, then blue. Whole values are written without a decimal point.
  saveLutCube(path.string(), asTable(identityLutCube(2)), 2);
  EXPECT_EQ(read(path),
            "TITLE \"Generated LUT\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n"
            "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");

  const auto three = folder / "three.cube";
  saveLutCube(three.string(), asTable(identityLutCube(3)), 3);
  std::istringstream lines(read(three));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_EQ(all.size(), 4u + 27u);
  EXPECT_EQ(all[5], "0.5 0 0");
  EXPECT_EQ(all[4 + 26], "1 1 1");

  const auto seven = folder / "seven.cube";  // 1/6 needs six digits
  saveLutCube(seven.string(), asTable(identityLutCube(7)), 7);
  // Entries are written to six significant digits, so 1/6 appears as 0.166667.
  EXPECT_NE(read(seven).find("\n0.166667 0 0\n"), std::string::npos);

  const auto big = folder / "big.cube";
  saveLutCube(big.string(), asTable(identityLutCube(33)), 33);
  const std::string text = read(big);
  // The title and the size line come before the two DOMAIN lines.
  EXPECT_EQ(text.substr(0, text.find("DOMAIN")), "TITLE \"Generated LUT\"\nLUT_3D_SIZE 33\n");
  // Every line ends with a newline: 4 header lines plus 33^3 = 35937 entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 35937);
}

// A locale whose decimal separator is a comma.
struct CommaPoint : std::numpunct<char> {
  // Replacing only the decimal point leaves the rest of the classic locale as it was.
  char do_decimal_point() const override { return ','; }
};

TEST_F(LutFile, NumbersAreWrittenInTheClassicLocale) {
  // The comma locale is installed globally while the file is written, then the previous one is put
  // back before the checks.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  const auto path = folder / "three.cube";
  saveLutCube(path.string(), asTable(identityLutCube(3)), 3);
  std::locale::global(previous);
  EXPECT_NE(read(path).find("\n0.5 0 0\n"), std::string::npos);
  // The file still shows 0.5 with a point and no comma anywhere, so the writer does not follow the
  // global locale.
  EXPECT_EQ(read(path).find(','), std::string::npos);
}

TEST_F(LutFile, FilesThatCannotBeWrittenFailNamingThePath) {
  // The parent folders do not exist, so opening fails, with a runtime_error that names the path.
  const std::string missing = (folder / "no" / "such" / "folder.cube").string();
  const auto not_opened = failureOf([&] { saveLutCube(missing, asTable(identityLutCube(2)), 2); });
  EXPECT_EQ(not_opened.kind, "runtime_error");
  EXPECT_NE(not_opened.what.find(missing), std::string::npos) << not_opened.what;
  // A device that takes no bytes: the open works, the writing fails.
  if (std::filesystem::exists("/dev/full")) {
    const auto not_written = failureOf([] { saveLutCube("/dev/full", asTable(identityLutCube(9)), 9); });
    EXPECT_EQ(not_written.kind, "runtime_error");
    EXPECT_NE(not_written.what.find("/dev/full"), std::string::npos) << not_written.what;
  }
  // A table that does not hold N^3 x 3 values fails in the view; only the
  // header has been written by then.
  const auto path = folder / "short.cube";
  // Five values cannot be viewed as 2^3 entries of 3 values (24), so the view throws after the
  // header is already on disk.
  EXPECT_NE(failureOf([&] { saveLutCube(path.string(), at::zeros({5}), 2); }).kind, "none");
  EXPECT_EQ(read(path), "TITLE \"Generated LUT\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n");
  // A successful write logs the path.
  const auto ok = folder / "ok.cube";
  const auto saved = failureOf([&] { saveLutCube(ok.string(), asTable(identityLutCube(2)), 2); });
  // The last line returned by leveled holds the path of the file just written.
  EXPECT_EQ(kesto::testing::leveled(saved.log).back(), "4 " + ok.string());
}

}  // namespace
}  // namespace kesto::ml_core
