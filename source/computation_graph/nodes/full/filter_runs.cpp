/*
 * Runs of the filter and image-generation nodes. Most hand their tensors to image helpers, or to
 * OpenCV through tensorToCvMat and cvMatToTensor; DilateOp works on ATen tensors directly.
 * AlphaOverOp splits its foreground into alpha and colour with alphaOf and colourOf, which slice
 * channels through BCHW and return the result in the image's own order. A foreground that is
 * neither ARGB nor RGB is refused with std::exception.
 */
#include <cstdlib>
#include <exception>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/nodes/filter_nodes.h"
#include "computation_graph/nodes/full/input_tensor.h"
#include "image/full/blur.h"
#include "image/full/lut_cube.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/order_conversion.h"

namespace kesto {

using namespace ml_core;

namespace {

// The alpha of a fully opaque pixel in a value range.
double opaqueValue(ValueRangeEnum range) {
  // Fills the alpha of an RGB image, which has none of its own, in the same range as its colours,
  // e.g. 255 for ZERO_TO_255; unlisted ranges use 1.
  switch (range) {
    case ZERO_TO_255: return 255.0;
    case ZERO_TO_32768: return 32768.0;
    case MINUS_0_5_TO_0_5: return 0.5;
    default: return 1.0;
  }
}

[[noreturn]] void refuseColorFormat(ColorFormatEnum from, ColorFormatEnum to) {
  if (from == ARBITRARY_CHANNELS) {
    Logging::logger.log(Logging::err, "{}", "can't convert raw format");
  } else {
    Logging::logger.log(Logging::err, "can't convert {} to {}", colorFormatName(from), colorFormatName(to));
    Logging::logger.log(Logging::err, "{}", "can't convert format");
  }
  throw std::exception();
}

// Channels [first, first + count) of an image in any order that converts
// to BCHW, in the image's order.
KestoTensor channelSlice(const KestoTensor& image, int64_t first, int64_t count, ColorFormatEnum format) {
  // narrow works on dimension 1, which is the channel dimension only in BCHW, hence the conversion
  // there and back.
  KestoTensor bchw = convertOrder(image, BCHW);
  bchw.tensor = bchw.tensor.narrow(1, first, count);
  bchw.color_format = format;
  return convertOrder(bchw, image.order);
}

// The foreground's alpha (A) and colour (RGB) as the colour conversions
// give them: an ARGB image's first channel and the three after it; an RGB
// image is opaque everywhere.
KestoTensor alphaOf(const KestoTensor& f) {
  switch (f.color_format) {
    case ARGB: return channelSlice(f, 0, 1, A);
    case RGB: {
      const KestoTensor bchw = convertOrder(f, BCHW);
      // A single channel with batch 1 and the image's height and width, on the image's device and
      // dtype through options().
      const at::Tensor opaque = at::full({1, 1, bchw.tensor.size(2), bchw.tensor.size(3)},
                                         opaqueValue(f.value_range), bchw.tensor.options());
      return convertOrder(KestoTensor(opaque, BCHW, A, f.value_range), f.order);
    }
    default: refuseColorFormat(f.color_format, A);
  }
}

KestoTensor colourOf(const KestoTensor& f) {
  switch (f.color_format) {
    case ARGB: return channelSlice(f, 1, 3, RGB);
    case RGB: return f;
    default: refuseColorFormat(f.color_format, RGB);
  }
}

}  // namespace

NodeRunResult ColorizeOp::run() {
  const KestoTensor image = input_tensor(img.value);
  const ValueRangeEnum range = image.value_range;
  const DataTypeEnum type = image.get_type();
  // applyColorMap needs 8-bit input, so the image is scaled to 0..255 and cast to bytes; the
  // mapped result is cast back to the input's type and range below.
  cv::Mat mat = tensorToCvMat(toType(convertValueRange(image, ZERO_TO_255), KESTO_BYTE));
  cv::applyColorMap(mat, mat, cv_color_map.value);
  // The colour maps come out in BGR.
  cv::cvtColor(mat, mat, cv::COLOR_BGR2RGB);
  const KestoTensor mapped = cvMatToTensor(mat, RGB);
  return {0, convertValueRange(toType(mapped, type), range)};
}

NodeRunResult VectorBlurForward::run() {
  return {0, vectorBlurForward(input_tensor(img.value), input_tensor(vectors.value), samples.value, upres.value,
                               count_fac.value, filter_percentage.value)};
}

NodeRunResult Smooth1D2ChannelsOp::run() { return {0, smooth1D2Channels(input_tensor(input.value), width.value)}; }

NodeRunResult LutCubeOp::run() { return {0, identityLutCube(size.value)}; }

NodeRunResult CVMatFromRGBOp::run() {
  const cv::Mat mat = cv::Mat(height.value, width.value, CV_8UC3, cv::Scalar(r.value, g.value, b.value)).clone();
  return {0, toType(cvMatToTensor(mat, RGB), FLOAT_32)};
}

NodeRunResult DilateOp::run() {
  // Restores the caller's gradient recording however the run ends.
  const at::AutoGradMode no_gradients(false);
  const KestoTensor image = input_tensor(input.value);
  const int d = std::abs(size.value);
  if (d <= 1) return {0, image};
  at::Tensor t = cloneTensor(image).tensor;
  // The d - 1 padded pixels are split with the smaller half first: d = 4 gives e = 1 before and f
  // = 2 after, so the output keeps the input's size.
  const int64_t e = (d - 1) / 2;
  const int64_t f = d - 1 - e;
  const bool erode = size.value < 0;
  // Erosion is taken as the maximum of the negated image, negated back, since min(x) = -max(-x).
  if (erode) t = -t;
  const std::vector<int64_t> unit = {1, 1};
  const std::vector<int64_t> none = {0, 0};
  // The square kernel runs as a 1 x d pass along rows and then a d x 1 pass along columns, each
  // over edge-replicated padding with stride 1.
  t = at::max_pool2d(at::replication_pad2d(t, {e, f, 0, 0}), {1, d}, unit, none, unit, false);
  t = at::max_pool2d(at::replication_pad2d(t, {0, 0, e, f}), {d, 1}, unit, none, unit, false);
  if (erode) t = -t;
  return {0, KestoTensor(t, image.order, image.color_format, image.value_range)};
}

NodeRunResult GaussianBlurOp::run() {
  // The same odd kernel that init_element_options checked: sizes 4 and 5 both give 5.
  const int k = 2 * (size.value / 2) + 1;
  return {0, gaussianBlur(input_tensor(input.value), k)};
}

NodeRunResult AlphaOverOp::run() {
  const KestoTensor c = input_tensor(canvas.value);
  const KestoTensor f = input_tensor(input_with_alpha.value);
  const KestoTensor alpha = alphaOf(f);
  const KestoTensor colour = colourOf(f);
  return {0, c * oneMinus(alpha) + colour * alpha};
}

}  // namespace kesto
