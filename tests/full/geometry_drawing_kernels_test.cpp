// Jitter and dejitter, border points and triangulation, point, box and text
// drawing, and feature alignment: pixels where they belong, checked against
// the tensor library and OpenCV where both define the operation.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "failure.h"
#include "image/full/drawing.h"
#include "image/full/feature_alignment.h"
#include "image/full/geometry.h"
#include "image/full/resize.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/layout.h"
#include "ml_core/progress.h"

namespace {

namespace ml = kesto::ml_core;
using kesto::testing::failureOf;
using ml::KestoTensor;

KestoTensor bchw(at::Tensor t, ml::ColorFormatEnum format = ml::RGB, ml::ValueRangeEnum range = ml::ZERO_TO_ONE) {
  return KestoTensor(std::move(t), ml::BCHW, format, range);
}

// Each case pads a 10 x 12 image by `extension` on both axes and places it `rand_1` rows down and
// `rand_0` columns right. For example, {3, 1, 4} gives 14 x 16 with the image in rows 1..10 and
// columns 3..14. Dejitter with the same three numbers must give back the exact pixels. The cases
// cover no offset, offsets equal to the extension (image in the bottom-right corner) and extension
// 0 (no padding at all).
TEST(Jitter, DejitterUndoesJitterForATableOfOffsets) {
  const KestoTensor image = bchw(at::rand({1, 3, 10, 12}));
  struct Case {
    int rand_0, rand_1, extension;
    ml::PADDING_MODE mode;
  };
  const Case cases[] = {{0, 0, 4, ml::PAD_CONSTANT}, {3, 1, 4, ml::PAD_CONSTANT}, {4, 4, 4, ml::PAD_REPLICATE},
                        {2, 5, 6, ml::PAD_REFLECT},  {0, 0, 0, ml::PAD_REFLECT},  {1, 0, 9, ml::PAD_REPLICATE}};
  for (const auto& c : cases) {
    // Labels each assertion with its case, since the loop gives no other way to tell them apart.
    const std::string what = std::to_string(c.rand_0) + "," + std::to_string(c.rand_1) + "," + std::to_string(c.extension);
    // The `false` keeps the image at full size, so the output grows by the extension; the
    // keep-size test below shows the `true` path.
    const KestoTensor jittered = ml::jitterTensor(image, c.rand_0, c.rand_1, c.extension, c.mode, false, ml::INTERP_BILINEAR);
    ASSERT_EQ(jittered.tensor.sizes(), (at::IntArrayRef{1, 3, 10 + c.extension, 12 + c.extension})) << what;
    // The image sits rand_1 rows down and rand_0 columns right.
    EXPECT_TRUE(at::equal(jittered.tensor.index({at::indexing::Slice(), at::indexing::Slice(),
                                                   at::indexing::Slice(c.rand_1, c.rand_1 + 10),
                                                   at::indexing::Slice(c.rand_0, c.rand_0 + 12)}),
                          image.tensor))
        << what;
    // Dejitter takes no padding mode: it only cuts the window at the given offsets, so the result
    // is the same for every mode in the table.
    const KestoTensor back = ml::dejitterTensor(jittered, c.rand_0, c.rand_1, c.extension);
    EXPECT_TRUE(at::equal(back.tensor, image.tensor)) << what;
    EXPECT_EQ(back.order, ml::BCHW);
  }
  // The margins follow the padding mode.
  const KestoTensor zeros = ml::jitterTensor(image, 3, 1, 4, ml::PAD_CONSTANT, false, ml::INTERP_BILINEAR);
  // With offsets (3, 1), row 0 and column 0 of the 14 x 16 result lie outside the image, so
  // constant padding leaves them at zero.
  EXPECT_EQ(zeros.tensor.index({0, 0, 0}).abs().sum().item<float>(), 0.0f);
  EXPECT_EQ(zeros.tensor.index({0, 0, at::indexing::Slice(), 0}).abs().sum().item<float>(), 0.0f);
  const KestoTensor repeated = ml::jitterTensor(image, 3, 1, 4, ml::PAD_REPLICATE, false, ml::INTERP_BILINEAR);
  // Jittered (row 1, column 0) is image row 0, three columns left of the image. Replicate copies
  // the edge pixel, so it equals image (0, 0).
  EXPECT_TRUE(at::equal(repeated.tensor.index({0, 0, 1, 0}), image.tensor.index({0, 0, 0, 0})));
  const KestoTensor mirrored = ml::jitterTensor(image, 3, 1, 4, ml::PAD_REFLECT, false, ml::INTERP_BILINEAR);
  // Jittered (row 1, column 2) is image row 0, column -1. Reflection does not repeat the edge
  // pixel, so column -1 mirrors to image column 1.
  EXPECT_TRUE(at::equal(mirrored.tensor.index({0, 0, 1, 2}), image.tensor.index({0, 0, 0, 1})));
}

// With keep-size on, the output stays 10 x 10. The comparison shows the image is first resized
// bilinearly to 10 - 4 = 6 per side and then padded by 4. Dejittering must therefore give that 6 x
// 6 resize, not the original.
TEST(Jitter, KeepSizeShrinksFirstAndOtherOrdersStay) {
  const KestoTensor image = bchw(at::rand({1, 3, 10, 10}));
  const KestoTensor kept = ml::jitterTensor(image, 1, 2, 4, ml::PAD_CONSTANT, true, ml::INTERP_BILINEAR);
  EXPECT_EQ(kept.tensor.sizes(), (at::IntArrayRef{1, 3, 10, 10}));
  const KestoTensor shrunk = ml::resizeTensor(image, {6, 6}, ml::INTERP_BILINEAR, false, false);
  EXPECT_TRUE(at::equal(ml::dejitterTensor(kept, 1, 2, 4).tensor, shrunk.tensor));

  // An HWC input keeps its order: padding goes on the first two axes (10 + 5, 12 + 5) and the
  // channel axis stays last and unpadded.
  const KestoTensor hwc(at::rand({10, 12, 3}), ml::HWC, ml::RGB, ml::ZERO_TO_ONE);
  const KestoTensor jittered = ml::jitterTensor(hwc, 2, 3, 5, ml::PAD_REFLECT, false, ml::INTERP_BILINEAR);
  EXPECT_EQ(jittered.order, ml::HWC);
  EXPECT_EQ(jittered.tensor.sizes(), (at::IntArrayRef{15, 17, 3}));
  const KestoTensor back = ml::dejitterTensor(jittered, 2, 3, 5);
  EXPECT_EQ(back.order, ml::HWC);
  EXPECT_TRUE(at::equal(back.tensor, hwc.tensor));
}

// Each bad combination must raise an invalid_argument failure before any tensor work. Dejitter
// also leaves "error in dejitter" as its last log line.
TEST(Jitter, OffsetsOutsideTheExtensionOrImageAreRefused) {
  const KestoTensor image = bchw(at::rand({1, 3, 10, 10}));
  struct Case {
    int rand_0, rand_1, extension;
  };
  // Values from the wire: negatives, offsets past the extension, and sums
  // that wrap in 32 bits.
  const Case dejitter[] = {{0, 0, 10}, {0, 0, 12}, {-1, 0, 4}, {0, 5, 4}, {INT_MAX, 0, 4}, {0, 0, -2}, {INT_MAX, INT_MAX, INT_MAX}};
  for (const auto& c : dejitter) {
    // failureOf runs the lambda and reports what it raised; this file reads its kind, message and
    // log fields.
    const auto f = failureOf([&] { ml::dejitterTensor(image, c.rand_0, c.rand_1, c.extension); });
    EXPECT_EQ(f.kind, "invalid_argument") << c.rand_0 << " " << c.rand_1 << " " << c.extension;
    ASSERT_FALSE(f.log.empty());
    EXPECT_EQ(f.log.back().text, "error in dejitter");
  }
  // Jitter refuses a negative offset, an offset beyond the extension (5 > 4), INT_MIN and a
  // negative extension.
  const Case jitter[] = {{-1, 0, 4}, {5, 0, 4}, {0, INT_MIN, 4}, {0, 0, -1}};
  for (const auto& c : jitter) {
    EXPECT_EQ(failureOf([&] { ml::jitterTensor(image, c.rand_0, c.rand_1, c.extension, ml::PAD_CONSTANT, false, ml::INTERP_BILINEAR); }).kind,
              "invalid_argument");
  }
  // Keep-size with extension 10 would shrink a 10 x 10 image to 0 x 0 before padding, so it is
  // refused.
  EXPECT_EQ(failureOf([&] { ml::jitterTensor(image, 0, 0, 10, ml::PAD_CONSTANT, true, ml::INTERP_BILINEAR); }).kind,
            "invalid_argument");
}

// Two N x 2 lists of (x, y) are read as pairs. Pair i survives only if both of its points lie
// strictly inside the band. The result stacks the kept points as 2 x M x 2 and is tagged HWC.
TEST(BorderPoints, PairsNearTheBorderAreDroppedTogether) {
  // Builds an N x 2 point list from flat x, y values.
  const auto list = [](std::vector<float> xy) {
    return KestoTensor(at::tensor(xy).view({-1, 2}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  };
  // border 0, 100 x 50: x 0, x 100 or y 50 drop the pair, also when only the
  // partner is near the edge.
  const KestoTensor first = list({1, 1, 0, 10, 20, 20, 30, 30, 40, 49});
  const KestoTensor second = list({99, 49, 5, 5, 100, 5, 30, 50, 41, 48});
  const KestoTensor kept = ml::removeBorderPoints(first, second, 100, 50, 0);
  EXPECT_EQ(kept.tensor.sizes(), (at::IntArrayRef{2, 2, 2}));
  EXPECT_TRUE(at::equal(kept.tensor, at::tensor({1.f, 1.f, 40.f, 49.f, 99.f, 49.f, 41.f, 48.f}).view({2, 2, 2})));
  EXPECT_EQ(kept.order, ml::HWC);
  // Inclusive bounds of a 10-pixel band.
  const KestoTensor band = ml::removeBorderPoints(list({10, 20, 11, 20, 89, 20, 90, 20}), list({20, 20, 20, 20, 20, 20, 20, 20}), 100, 100, 10);
  EXPECT_TRUE(at::equal(band.tensor.index({0}), at::tensor({11.f, 20.f, 89.f, 20.f}).view({2, 2})));
  // When every pair is dropped, the result is an empty 2 x 0 x 2 tensor, not an error.
  EXPECT_EQ(ml::removeBorderPoints(list({0, 0}), list({1, 1}), 100, 100, 0).tensor.sizes(), (at::IntArrayRef{2, 0, 2}));
  // Lists of different lengths (2 points against 1) are refused with the message "sizes no match".
  const auto f = failureOf([&] { ml::removeBorderPoints(list({1, 1, 2, 2}), list({1, 1}), 100, 100, 0); });
  EXPECT_EQ(f.kind, "invalid_argument");
  EXPECT_EQ(f.what, "sizes no match");
}

// Turns a K x 3 int32 index tensor into a set of unordered triples. Comparisons then ignore vertex
// order within a triangle and triangle order in the output. The accessor requires a 2-D int32
// tensor.
std::set<std::set<int>> triangles_of(const KestoTensor& t) {
  std::set<std::set<int>> out;
  const auto rows = t.tensor.accessor<int32_t, 2>();
  for (int64_t i = 0; i < t.tensor.size(0); ++i) out.insert({rows[i][0], rows[i][1], rows[i][2]});
  return out;
}

TEST(Triangulation, GivesTheDelaunayTrianglesAndRefusesOtherShapes) {
  // A square with its centre: four triangles around the centre.
  const KestoTensor square(at::tensor({0., 0., 10., 0., 10., 10., 0., 10., 5., 5.}).view({5, 2}), ml::BC,
                           ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  // The result holds point indices as INT_32 in BC order: one row per triangle, three indices
  // each.
  const KestoTensor triangles = ml::triangulatePoints(square);
  EXPECT_EQ(triangles.get_type(), ml::INT_32);
  EXPECT_EQ(triangles.order, ml::BC);
  EXPECT_EQ(triangles_of(triangles), (std::set<std::set<int>>{{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}));
  // Four points, no three on a line, not on one circle: the short diagonal.
  const KestoTensor kite(at::tensor({0, 0, 4, -1, 8, 0, 4, 5}, at::kInt).view({4, 2}), ml::BC, ml::ARBITRARY_CHANNELS,
                         ml::UNKNOWN_VALUE_RANGE);
  EXPECT_EQ(triangles_of(ml::triangulatePoints(kite)), (std::set<std::set<int>>{{0, 1, 3}, {1, 2, 3}}));
  // qhull reads N consecutive pairs: anything else is refused before it.
  for (const at::Tensor& bad : {at::rand({8}), at::rand({4, 3}), at::rand({2, 2}), at::rand({2, 4, 2})}) {
    EXPECT_EQ(failureOf([&] { ml::triangulatePoints(KestoTensor(bad, ml::UNKNOWN_ORDER, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE)); }).kind,
              "invalid_argument")
        << bad.sizes();
  }
}

// Each point is spread over four neighbouring cells in channels 0 and 1 only, and every batch item
// gets the same marks. Channel 2 stays untouched.
TEST(DrawPoints, MarksTheFourCellsAroundAPointInTheFirstTwoChannels) {
  const KestoTensor image = bchw(at::zeros({2, 3, 8, 8}));
  // (3.25, 4.5): columns 2 and 3, rows 4 and 5, fx 0.25, fy 0.5.
  const KestoTensor points(at::tensor({3.25f, 4.5f}).view({1, 2}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  const KestoTensor marked = ml::drawPoints(image, points, 8, 8, 1);
  at::Tensor canvas = at::zeros({8, 8});
  // In the expected canvas, rows 4 and 5 take 0.75 and 0.25 and both columns take 0.5. The four
  // cell values are these products and sum to 1.
  canvas[4][2] = 0.75 * 0.5;
  canvas[5][2] = 0.25 * 0.5;
  canvas[4][3] = 0.75 * 0.5;
  canvas[5][3] = 0.25 * 0.5;
  // Bicubic enlargement to the same size is the identity.
  for (int b = 0; b < 2; ++b) {
    EXPECT_TRUE(at::allclose(marked.tensor[b][0], canvas, 1e-5, 1e-6));
    EXPECT_TRUE(at::allclose(marked.tensor[b][1], canvas, 1e-5, 1e-6));
    EXPECT_EQ(marked.tensor[b][2].abs().sum().item<float>(), 0.0f);
  }
  // Points beyond the edges land in cells 0, 1 and W' - 3, W' - 2.
  const KestoTensor outside(at::tensor({-5.f, 100.f}).view({1, 2}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  const at::Tensor edge = ml::drawPoints(image, outside, 8, 8, 1).tensor[0][0];
  EXPECT_GT(edge.index({at::indexing::Slice(5, 7), at::indexing::Slice(0, 2)}).abs().sum().item<float>(), 0.0f);
  EXPECT_EQ(edge.index({7}).abs().sum().item<float>(), 0.0f);
  // Downscale 2: the canvas is enlarged bicubically as the tensor library does.
  const KestoTensor coarse = ml::drawPoints(image, points, 8, 8, 2);
  // At downscale 2 the marks go on a 4 x 4 canvas and are then enlarged to 8 x 8. The enlargement
  // is bicubic with align_corners false, like upsample_bicubic2d.
  at::Tensor small = at::zeros({1, 3, 4, 4});
  // 3.25 / 2 = 1.625 -> column 1, 4.5 / 2 = 2.25 clamped to 2 -> row 1.
  small[0][0][1][1] = 0.375;
  small[0][0][2][1] = 0.125;
  small[0][0][1][2] = 0.375;
  small[0][0][2][2] = 0.125;
  small[0][1] = small[0][0];
  EXPECT_TRUE(at::allclose(coarse.tensor[0], at::upsample_bicubic2d(small, {8, 8}, false)[0], 1e-5, 1e-6));
  // A downscale of zero or below is refused, and so is a width of 0.
  for (int downscale : {0, -1}) {
    EXPECT_EQ(failureOf([&] { ml::drawPoints(image, points, 8, 8, downscale); }).kind, "invalid_argument");
  }
  EXPECT_EQ(failureOf([&] { ml::drawPoints(image, points, 0, 8, 1); }).kind, "invalid_argument");
}

// What OpenCV draws for the same box on a 0..1 BGR float copy.
at::Tensor opencv_box(const at::Tensor& rgb, cv::Point a, cv::Point b, cv::Scalar rgb_colour, int thickness) {
  // Reference drawing: converts the 0..1 RGB tensor to a Mat and swaps to BGR. It draws an
  // anti-aliased rectangle with the colour reversed to BGR order, then swaps back, so `rgb_colour`
  // is given as RGB in 0..1.
  cv::Mat mat = ml::tensorToCvMat(bchw(rgb));
  cv::cvtColor(mat, mat, cv::COLOR_RGB2BGR);
  cv::rectangle(mat, a, b, cv::Scalar(rgb_colour[2], rgb_colour[1], rgb_colour[0]), thickness, cv::LINE_AA);
  cv::cvtColor(mat, mat, cv::COLOR_BGR2RGB);
  return ml::cvMatToTensor(mat, ml::RGB).tensor;
}

TEST(DrawRectangles, DrawsAsOpenCvInTheImagesOwnRangeAndType) {
  const at::Tensor pixels = at::rand({1, 3, 20, 24});
  const KestoTensor boxes(at::tensor({2.9f, 2.f, 10.f, 12.f, 15.f, 1.f, 22.f, 18.f}).view({2, 4}), ml::BC,
                          ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  // The colour is given in 0..255 and applied at the image's scale, so (255, 0, 0) becomes (1, 0,
  // 0) on a 0..1 image. Box corner 2.9 must match OpenCV at column 2, and both boxes land on one
  // image in turn.
  const KestoTensor drawn = ml::drawRectangles(bchw(pixels), boxes, 255, 0, 0, 2);
  at::Tensor expected = opencv_box(pixels, {2, 2}, {10, 12}, {1, 0, 0}, 2);
  expected = opencv_box(expected, {15, 1}, {22, 18}, {1, 0, 0}, 2);
  EXPECT_TRUE(at::allclose(drawn.tensor, expected, 1e-5, 1e-6));
  // Pixel (row 2, column 5) lies on the top edge of the first box, which runs along y = 2 from x =
  // 2 to 10, so it is pure red.
  EXPECT_FLOAT_EQ(drawn.tensor[0][0][2][5].item<float>(), 1.0f);  // on the outline, red
  EXPECT_FLOAT_EQ(drawn.tensor[0][1][2][5].item<float>(), 0.0f);

  // A 0..255 byte image gets a full-strength box, not a near-black one, and
  // stays bytes in 0..255.
  const at::Tensor grey = at::full({1, 3, 20, 24}, 100, at::kByte);
  // Thickness -1 fills the box. Pixel (6, 6) inside the first box becomes 255 green with red 0.
  // Pixel (19, 0) lies outside both boxes and keeps 100.
  const KestoTensor filled = ml::drawRectangles(bchw(grey, ml::RGB, ml::ZERO_TO_255), boxes, 0, 255, 0, -1);
  EXPECT_EQ(filled.get_type(), ml::KESTO_BYTE);
  EXPECT_EQ(filled.value_range, ml::ZERO_TO_255);
  EXPECT_EQ(filled.tensor[0][1][6][6].item<int>(), 255);
  EXPECT_EQ(filled.tensor[0][0][6][6].item<int>(), 0);
  EXPECT_EQ(filled.tensor[0][0][19][0].item<int>(), 100);

  // A -0.5..0.5 image is drawn on as well: the box at full strength (0.5),
  // the rest unchanged and the range kept.
  const KestoTensor centred = ml::drawRectangles(bchw(pixels - 0.5, ml::RGB, ml::MINUS_0_5_TO_0_5), boxes, 255, 0, 0, 2);
  EXPECT_EQ(centred.value_range, ml::MINUS_0_5_TO_0_5);
  EXPECT_TRUE(at::allclose(centred.tensor, expected - 0.5, 1e-5, 1e-6));
  EXPECT_FLOAT_EQ(centred.tensor[0][0][2][5].item<float>(), 0.5f);

  // Boxes of five columns use their first four; nothing drawn for [0, 4].
  const KestoTensor wide(at::tensor({2.f, 2.f, 10.f, 12.f, 99.f}).view({1, 5}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  EXPECT_TRUE(at::allclose(ml::drawRectangles(bchw(pixels), wide, 255, 0, 0, 2).tensor,
                           opencv_box(pixels, {2, 2}, {10, 12}, {1, 0, 0}, 2), 1e-5, 1e-6));
  const KestoTensor none(at::zeros({0, 4}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  EXPECT_TRUE(at::allclose(ml::drawRectangles(bchw(pixels), none, 255, 0, 0, 2).tensor, pixels));

  // ARGB keeps alpha except on the outline, where it becomes opaque.
  const at::Tensor argb = at::full({1, 4, 10, 10}, 0.5);
  const KestoTensor one(at::tensor({2, 2, 7, 7}, at::kInt).view({1, 4}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE);
  const KestoTensor over = ml::drawRectangles(bchw(argb, ml::ARGB), one, 0, 0, 255, 1);
  EXPECT_FLOAT_EQ(over.tensor[0][0][2][4].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(over.tensor[0][3][2][4].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(over.tensor[0][0][0][0].item<float>(), 0.5f);

  // A [2, 3] box list fails with this exact message, a 1-D list is also invalid_argument, and BGR
  // images fail with a general exception logged as "cannot draw rectangle".
  const auto shape = failureOf([&] {
    ml::drawRectangles(bchw(pixels), KestoTensor(at::zeros({2, 3}), ml::BC, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE), 1, 1, 1, 1);
  });
  EXPECT_EQ(shape.kind, "invalid_argument");
  EXPECT_EQ(shape.what, "Tensor must be of shape [b, 4]");
  EXPECT_EQ(failureOf([&] { ml::drawRectangles(bchw(pixels), KestoTensor(at::zeros({4}), ml::C, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE), 1, 1, 1, 1); }).kind,
            "invalid_argument");
  const auto bgr = failureOf([&] { ml::drawRectangles(bchw(pixels, ml::BGR), boxes, 1, 1, 1, 1); });
  EXPECT_EQ(bgr.kind, "exception");
  ASSERT_FALSE(bgr.log.empty());
  EXPECT_EQ(bgr.log.back().text, "cannot draw rectangle");
}

TEST(WriteText, RendersAsOpenCvIntoBytes) {
  // Text is drawn on a black 480 x 640 three-channel byte canvas. It must match OpenCV exactly:
  // white Hershey duplex at scale 1 and thickness 1, starting at (100, 100). 8-connected lines
  // give no anti-aliased values, so only 0 and 255 appear.
  const KestoTensor text = ml::writeText("hi", 640, 480);
  EXPECT_EQ(text.tensor.sizes(), (at::IntArrayRef{1, 3, 480, 640}));
  EXPECT_EQ(text.get_type(), ml::KESTO_BYTE);
  EXPECT_EQ(text.value_range, ml::ZERO_TO_255);
  cv::Mat expected(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::putText(expected, "hi", {100, 100}, cv::FONT_HERSHEY_DUPLEX, 1.0, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
  EXPECT_TRUE(at::equal(text.tensor, ml::cvMatToTensor(expected, ml::RGB).tensor));
  EXPECT_GT(text.tensor.sum().item<int64_t>(), 0);
  const at::Tensor values = std::get<0>(at::_unique(text.tensor));
  EXPECT_TRUE(at::equal(values, at::tensor({0, 255}, at::kByte)));
  // On a canvas 50 wide, the text starts at x = 100, beyond the right edge, so nothing is drawn.
  EXPECT_EQ(ml::writeText("hi", 50, 480).tensor.sum().item<int64_t>(), 0);
}

// A smooth random texture with corners: ORB finds plenty of features.
cv::Mat textured(int width, int height) {
  // Random colour noise at 1/16 size, enlarged bicubically, gives smooth gradients. The 60 filled
  // rectangles from a seeded generator add sharp corners for feature detection.
  cv::Mat small(height / 16, width / 16, CV_8UC3);
  cv::randu(small, 0, 255);
  cv::Mat big;
  cv::resize(small, big, {width, height}, 0, 0, cv::INTER_CUBIC);
  cv::RNG rng(4);
  for (int i = 0; i < 60; ++i) {
    const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
    cv::rectangle(big, a, a + cv::Point(rng.uniform(8, 40), rng.uniform(8, 40)),
                  cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), -1);
  }
  return big;
}

// Averages the absolute difference over every channel inside `inner`: reshape(1) turns the
// three-channel result into one channel so mean returns a single number.
double mean_abs_difference(const cv::Mat& a, const cv::Mat& b, cv::Rect inner) {
  cv::Mat diff;
  cv::absdiff(a(inner), b(inner), diff);
  return cv::mean(diff.reshape(1))[0];
}

TEST(AlignImages, RecoversAShiftAndRotationWithinAPixel) {
  const cv::Mat reference = textured(480, 360);
  // The copy: rotated by 4 degrees about a point and shifted by (7, -5).
  cv::Mat motion = cv::getRotationMatrix2D({200, 170}, 4.0, 1.0);
  motion.at<double>(0, 2) += 7;
  motion.at<double>(1, 2) -= 5;
  cv::Mat moved;
  cv::warpAffine(reference, moved, motion, reference.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  const KestoTensor ref_t = ml::cvMatToTensor(reference, ml::RGB);
  const KestoTensor moved_t = ml::cvMatToTensor(moved, ml::RGB);
  // Bytes in, bytes in 0..255 out.
  const KestoTensor aligned = ml::alignImages(moved_t, ref_t, 2000, 10, 0.5f);
  EXPECT_EQ(aligned.get_type(), ml::KESTO_BYTE);
  EXPECT_EQ(aligned.value_range, ml::ZERO_TO_255);
  EXPECT_EQ(aligned.order, ml::BCHW);
  EXPECT_EQ(aligned.tensor.sizes(), (at::IntArrayRef{1, 3, 360, 480}));
  const cv::Mat back = ml::tensorToCvMat(aligned);
  // A 40-pixel margin keeps edge pixels, where reflection and warping invent content, out of the
  // score.
  const cv::Rect inner(40, 40, 400, 280);
  // A one-pixel shift of the reference is the bar to clear.
  cv::Mat shifted;
  cv::warpAffine(reference, shifted, cv::Mat(cv::Matx23d(1, 0, 1, 0, 1, 0)), reference.size());
  const double error = mean_abs_difference(back, reference, inner);
  // Alignment passes only if its error is below half the error of shifting the reference by one
  // pixel horizontally.
  EXPECT_LT(error, 0.5 * mean_abs_difference(shifted, reference, inner)) << error;

  // Floats in 0..1 come back as floats in 0..1.
  const KestoTensor as_float = ml::alignImages(ml::toType(moved_t, ml::FLOAT_32) / 255.0, ml::toType(ref_t, ml::FLOAT_32) / 255.0, 2000, 10, 0.5f);
  EXPECT_EQ(as_float.get_type(), ml::FLOAT_32);
  EXPECT_EQ(as_float.value_range, ml::ZERO_TO_ONE);
  EXPECT_LE(as_float.tensor.max().item<float>(), 1.0f);

  // No kept match: the user's message.
  try {
    ml::alignImages(moved_t, ref_t, 500, 1, 0.0f);
    ADD_FAILURE() << "no throw";
  } catch (const ml::MessageToUserException& e) {
    EXPECT_STREQ(e.message, "Not enough matches detected.");
  }
}

TEST(KeypointsOnImage, DrawsIntoTheImageInItsOwnForm) {
  const cv::Mat picture = textured(320, 240);
  const KestoTensor bytes = ml::cvMatToTensor(picture, ml::RGB);
  const KestoTensor floats = ml::toType(bytes, ml::FLOAT_32) / 255.0;
  // keypointsOnImage keeps the input's form: floats in 0..1 stay floats in 0..1.
  const KestoTensor drawn = ml::keypointsOnImage(floats, 200);
  EXPECT_EQ(drawn.get_type(), ml::FLOAT_32);
  EXPECT_EQ(drawn.value_range, ml::ZERO_TO_ONE);
  EXPECT_EQ(drawn.tensor.sizes(), floats.tensor.sizes());
  EXPECT_LE(drawn.tensor.max().item<float>(), 1.0f);
  // With an absolute tolerance of one byte step, at least one pixel must differ, so the markers
  // really changed the image.
  EXPECT_FALSE(at::allclose(drawn.tensor, floats.tensor, 0, 1.0 / 255 + 1e-6));
  const KestoTensor drawn_bytes = ml::keypointsOnImage(bytes, 200);
  EXPECT_EQ(drawn_bytes.get_type(), ml::KESTO_BYTE);
  EXPECT_EQ(drawn_bytes.value_range, ml::ZERO_TO_255);
  // A maximum above 1 shows the byte result stays on the 0..255 scale rather than 0..1.
  EXPECT_GT(drawn_bytes.tensor.max().item<int>(), 1);
}

}  // namespace
