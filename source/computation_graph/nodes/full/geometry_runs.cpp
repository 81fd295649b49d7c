/*
 * Runs of the geometry, alignment and drawing nodes. Most read their input tensors and hand them,
 * with their parameters, to image helpers. Three nodes do their own work here: PasteIntoCanvasOP
 * crops an image and pads it with zeros to the canvas size, NormPredOp maps values linearly from
 * one interval to another, and DrawKeypointsOp draws crosses with OpenCV on an enlarged copy and
 * shrinks the result back.
 */
#include <exception>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/nodes/full/input_tensor.h"
#include "computation_graph/nodes/geometry_nodes.h"
#include "image/full/drawing.h"
#include "image/full/elementwise.h"
#include "image/full/feature_alignment.h"
#include "image/full/geometry.h"
#include "image/full/resize.h"
#include "image/full/tensor_creation.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/shape_ops.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/progress.h"

namespace kesto {

using namespace ml_core;
namespace ix = at::indexing;

NodeRunResult TriangulatePointsOp::run() {
  const KestoTensor list = input_tensor(points.value);
  // A zero-dimensional tensor counts as no points; three points or fewer are refused with
  // MessageToUserException.
  const int64_t count = list.tensor.dim() == 0 ? 0 : list.tensor.size(0);
  if (count <= 3) {
    Logging::logger.log(Logging::err, "{}", "Not enough reference points.");
    throw MessageToUserException("Not enough reference points.");
  }
  return {0, triangulatePoints(list)};
}

NodeRunResult RemoveBorderPointsOp::run() {
  return {0, removeBorderPoints(input_tensor(input_0.value), input_tensor(input_1.value), max_w.value, max_h.value,
                                border.value)};
}

NodeRunResult JitterOp::run() {
  return {0, jitterTensor(input_tensor(inputs.value), rand_0.value, rand_1.value, max_extension.value,
                          padding_mode.value, keep_size.value, interpolation.value)};
}

NodeRunResult DejitterOp::run() {
  return {0, dejitterTensor(input_tensor(inputs.value), rand_0.value, rand_1.value, max_extension.value)};
}

NodeRunResult AlignImagesOp::run() {
  return {0, alignImages(input_tensor(to_warp.value), input_tensor(ref.value), max_matches.value, min_matches.value,
                         percentage_of_matches.value)};
}

NodeRunResult KeypointsOnImageOp::run() { return {0, keypointsOnImage(input_tensor(input.value), max_matches.value)}; }

NodeRunResult PasteIntoCanvasOP::run() {
  KestoTensor image = input_tensor(input.value);
  // The zero blocks are in 0..1: integer pixels of another range join them
  // as floats, not cut to 0 and 1.
  const DataTypeEnum type = image.get_type();
  const bool integer = type == KESTO_BYTE || type == SHORT || type == INT_32 || type == INT_64 || type == KESTO_BOOL;
  if (integer && image.value_range != ZERO_TO_ONE) image = toType(image, FLOAT_32);
  // A negative top or left places the image partly outside the canvas: top = -5 skips the image's
  // first 5 rows, and the crop then takes at most canvas_h rows and canvas_w columns from there.
  const int64_t first_row = std::max<int64_t>(0, -int64_t{top.value});
  const int64_t first_column = std::max<int64_t>(0, -int64_t{left.value});
  const int64_t canvas_w = canvas_width.value;
  const int64_t canvas_h = canvas_height.value;
  const KestoTensor crop = indexTensor(image, {ix::Slice(), ix::Slice(), ix::Slice(first_row, first_row + canvas_h),
                                               ix::Slice(first_column, first_column + canvas_w)});
  const int64_t h = crop.get_height();
  const int64_t w = crop.get_width();
  // Left and top margins clamp the offset so that the crop still fits: left = 10 with canvas_w 100
  // and w 95 gives 5, and negative offsets start at the edge. Right and bottom margins are the
  // canvas size minus right or bottom, clamped at zero: right = 80 on 100 gives 20.
  const int64_t left_margin = left.value < 0 ? 0 : std::min<int64_t>(left.value, canvas_w - w);
  const int64_t right_margin = canvas_w - std::min<int64_t>(right.value, canvas_w);
  const int64_t top_margin = top.value < 0 ? 0 : std::min<int64_t>(top.value, canvas_h - h);
  const int64_t bottom_margin = canvas_h - std::min<int64_t>(bottom.value, canvas_h);
  // Zero blocks have 4 channels in BCHW and take the device, type and colour format of the tensor
  // they pad.
  const auto zeros = [](const KestoTensor& like, std::vector<int64_t> sizes) {
    return zerosTensor(std::move(sizes), BCHW, like.get_device(), like.get_type(), like.get_color_format());
  };
  const auto join = [](const std::vector<KestoTensor>& parts, int64_t dimension) {
    // parts[1] is always the middle piece, the crop or the joined row, so the joined result takes
    // its device, type and format.
    const KestoTensor& like = parts[1];
    return catTensors(parts, dimension, like.get_device(), like.get_type(), like.get_color_format(), true);
  };
  // Columns are joined first (dimension 3), then rows (dimension 2) across the joined width, so
  // the top and bottom blocks fill the corners.
  const KestoTensor row = join({zeros(crop, {1, 4, h, left_margin}), crop, zeros(crop, {1, 4, h, right_margin})}, 3);
  const int64_t joined_w = row.get_width();
  return {0, join({zeros(row, {1, 4, top_margin, joined_w}), row, zeros(row, {1, 4, bottom_margin, joined_w})}, 2)};
}

NodeRunResult NormPredOp::run() {
  KestoTensor x = input_tensor(input.value);
  // Integer inputs (SHORT's unsigned bits included) are remapped in floats.
  const DataTypeEnum type = x.get_type();
  if (type == KESTO_BYTE || type == INT_32 || type == INT_64 || type == SHORT || type == KESTO_BOOL) {
    x = toType(x, FLOAT_32);
  }
  const DeviceEnum device = x.get_device();
  const bool any_bound = from_min_d.is_set || from_max_d.is_set || to_min_d.is_set || to_max_d.is_set ||
                         from_min_n.is_set || from_max_n.is_set || to_min_n.is_set || to_max_n.is_set;
  KestoTensor from_min;
  KestoTensor from_max;
  KestoTensor to_min;
  KestoTensor to_max;
  // With no bound given, the input's own minimum and maximum map to 0..1: values 2..6 become (x -
  // 2) / 4.
  if (!any_bound) {
    from_min = minTensor(x);
    from_max = maxTensor(x);
    to_min = scalarTensor(device, 0.0);
    to_max = scalarTensor(device, 1.0);
  } else {
    // A number bound takes precedence over a node bound of the same name.
    const auto bound = [&](const Param<double>& number, const Param<NodePtr>& node) {
      return number.is_set ? scalarTensor(device, number.value) : input_tensor(node.value);
    };
    from_min = bound(from_min_d, from_min_n);
    from_max = bound(from_max_d, from_max_n);
    to_max = to_min_d.is_set ? scalarTensor(device, to_max_d.value) : input_tensor(to_max_n.value);
    to_min = bound(to_min_d, to_min_n);
  }
  // A zero source span would make every element NaN; such elements take the
  // target minimum (0 for the 0..1 target) instead.
  KestoTensor out = x;
  const at::Tensor span = from_max.tensor - from_min.tensor;
  const at::Tensor zero_span = span.eq(0);
  // The inner where puts 1 in the divisor wherever the span is zero, so the division itself gives
  // no NaN or infinity; the outer where then sets those elements to 0.
  const at::Tensor fraction =
      at::where(zero_span, at::zeros_like(span), (x.tensor - from_min.tensor) / at::where(zero_span, at::ones_like(span), span));
  out.tensor = fraction * (to_max.tensor - to_min.tensor) + to_min.tensor;
  const bool to_unit = to_min_d.is_set && to_max_d.is_set && to_min_d.value == 0.0 && to_max_d.value == 1.0;
  // The result is tagged 0..1 only when the bounds came from the data or the numbers 0 and 1 were
  // given as targets; otherwise it keeps the input's tag.
  if (!any_bound || to_unit) out.set_value_range(ZERO_TO_ONE);
  return {0, out};
}

NodeRunResult WriteTextOp::run() { return {0, writeText(text.value, width.value, height.value)}; }

NodeRunResult DrawPointsOp::run() {
  const KestoTensor image = input_tensor(input.value);
  // The points are moved to the image's device before drawing.
  const KestoTensor list = toDevice(input_tensor(points.value), image.get_device());
  return {0, drawPoints(image, list, static_cast<int>(max_w.value), static_cast<int>(max_h.value), downscale.value)};
}

NodeRunResult DrawRectanglesOp::run() {
  return {0, drawRectangles(input_tensor(img.value), input_tensor(bounding_boxes.value), r.value, g.value, b.value,
                            thickness.value)};
}

NodeRunResult DrawKeypointsOp::run() {
  const KestoTensor image = input_tensor(img.value);
  const int64_t width = image.get_width();
  const int64_t height = image.get_height();
  const int64_t factor = upscale.value;
  // Drawn in 0..1 floats; antialiased resizing has no integer kernels.
  KestoTensor working = toType(image, FLOAT_32);
  const ValueRangeEnum range = working.get_value_range();
  if (range != ZERO_TO_ONE && range != UNKNOWN_VALUE_RANGE) working = convertValueRange(working, ZERO_TO_ONE);
  // The image is enlarged by upscale and the keypoint coordinates are scaled by the same factor,
  // so the crosses are drawn at the finer size; the result is resized back to the original height
  // and width at the end.
  const KestoTensor enlarged =
      resizeTensor(working, {height * factor, width * factor}, INTERP_BILINEAR, false, true);
  const DeviceEnum device = enlarged.get_device();
  const KestoTensor points = input_tensor(keypoints.value) * static_cast<double>(factor);
  cv::Mat pixels = tensorToCvMat(toType(enlarged, FLOAT_32));
  static const int kArgbBgraPairs[] = {0, 3, 1, 2, 2, 1, 3, 0};
  const ColorFormatEnum format = image.get_color_format();
  cv::Scalar colour;
  // Channels are put into the order in which the marker colour is written, BGRA for ARGB images
  // and BGR for RGB ones, and put back after drawing; other formats are refused with
  // std::exception.
  if (format == ARGB) {
    cv::Mat reordered(pixels.size(), pixels.type());
    cv::mixChannels(&pixels, 1, &reordered, 1, kArgbBgraPairs, 4);
    pixels = reordered;
    colour = cv::Scalar(0.9, 0.2, 0.3, 0.9);
  } else if (format == RGB) {
    cv::cvtColor(pixels, pixels, cv::COLOR_RGB2BGR);
    colour = cv::Scalar(0, 1, 0, 0);
  } else {
    Logging::logger.log(Logging::err, "{}", "cannot draw rectangle");
    throw std::exception();
  }
  const int64_t count = points.tensor.size(0);
  // Each row of the keypoint tensor is one point whose first two values are x and y, truncated to
  // whole pixels; the marker size, 20 x upscale, and the thickness of 5 are measured in enlarged
  // pixels.
  for (int64_t i = 0; i < count; ++i) {
    const KestoTensor row = reduceTensor(points, static_cast<int>(i));
    const float x = reduceTensor(row, 0).tensor.item<float>();
    const float y = reduceTensor(row, 1).tensor.item<float>();
    cv::drawMarker(pixels, cv::Point(static_cast<int>(x), static_cast<int>(y)), colour, cv::MARKER_CROSS,
                   static_cast<int>(20 * factor), 5, cv::LINE_AA);
  }
  if (format == ARGB) {
    cv::Mat restored(pixels.size(), pixels.type());
    cv::mixChannels(&pixels, 1, &restored, 1, kArgbBgraPairs, 4);
    pixels = restored;
  } else {
    cv::cvtColor(pixels, pixels, cv::COLOR_BGR2RGB);
  }
  // The drawn matrix goes back to the enlarged image's device before it is shrunk to height x
  // width.
  const KestoTensor drawn = toDevice(cvMatToTensor(pixels, format), device);
  return {0, resizeTensor(drawn, {height, width}, INTERP_BILINEAR, false, true)};
}

}  // namespace kesto
