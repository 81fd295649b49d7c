/*
 * Draws marks into image tensors. drawPoints works only in tensor operations: it splats each
 * point's bilinear weights on a small zero canvas, enlarges the canvas bicubically and adds it to
 * the image. drawRectangles and writeText go through OpenCV matrices. drawRectangles first brings
 * the image to 32-bit floats in 0..1 and to OpenCV's BGR or BGRA channel order, draws, then undoes
 * each step and restores the range and element type.
 */
#include "image/full/drawing.h"

#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/full/host_copy.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/type_mapping.h"

namespace kesto::ml_core {

using at::indexing::Slice;

namespace {

bool isIntegerType(DataTypeEnum type) {
  // Integer results are rounded before the clamped cast, so 0.999 in 0..1 comes back as 255 rather
  // than 254.
  return type == KESTO_BYTE || type == INT_32 || type == INT_64 || type == SHORT || type == KESTO_BOOL;
}

bool hasConvertibleRange(ValueRangeEnum range) {
  // ZERO_TO_ONE is already the drawing range, and an unknown range has nothing to convert from.
  return range != UNKNOWN_VALUE_RANGE && range != ZERO_TO_ONE;
}

// The ARGB <-> BGRA channel pairs; the mapping is its own inverse.
const int kArgbBgraPairs[] = {0, 3, 1, 2, 2, 1, 3, 0};

}  // namespace

KestoTensor drawPoints(const KestoTensor& image, const KestoTensor& points, int max_w, int max_h, int downscale) {
  if (downscale < 1 || max_w == 0 || max_h == 0) {
    Logging::logger.log(Logging::err, "cannot draw points with downscale {} and extents {} x {}", downscale, max_w,
                        max_h);
    throw std::invalid_argument("draw points needs downscale >= 1 and nonzero extents");
  }
  KestoTensor result = image;
  const int32_t width = static_cast<int32_t>(result.get_width());
  const int32_t height = static_cast<int32_t>(result.get_height());
  // Point coordinates are rescaled from the max_w x max_h scale to pixels: with width 640 and
  // max_w 320, x = 100 becomes 200.
  at::Tensor xs = points.tensor.index({Slice(), Slice(0, 1)}) * (static_cast<double>(width) / max_w);
  at::Tensor ys = points.tensor.index({Slice(), Slice(1, 2)}) * (static_cast<double>(height) / max_h);
  xs = xs.squeeze(0);
  ys = ys.squeeze(0);
  const int32_t small_w = width / downscale;
  const int32_t small_h = height / downscale;
  const int channels = getNumberOfChannels(result);
  const DataTypeEnum type = scalarTypeToDataType(result.tensor.scalar_type());
  const auto options = at::TensorOptions()
                           .dtype(toTorchScalarType(type))
                           .device(toTorchDevice(fromTorchDeviceType(result.tensor.device().type())));
  at::Tensor canvas = at::zeros({1, channels, small_h, small_w}, options);
  // The clamp followed by the half-pixel shift keeps both ix0 and ix1 inside the small canvas:
  // with small_w 160, ix0 lies in 0..157 and ix1 in 1..158.
  const at::Tensor ix0 = (xs / downscale).clamp(1, small_w - 2).add(-0.5).floor().to(at::kLong);
  const at::Tensor iy0 = (ys / downscale).clamp(1, small_h - 2).add(-0.5).floor().to(at::kLong);
  const at::Tensor ix1 = ix0 + 1;
  const at::Tensor iy1 = iy0 + 1;
  const at::Tensor fx = at::fmod(xs, 1.0);
  const at::Tensor fy = at::fmod(ys, 1.0);
  const at::Tensor wx0 = 1 - fx;
  const at::Tensor wy0 = 1 - fy;
  const at::Tensor wx1 = 1 - wx0;
  const at::Tensor wy1 = 1 - wy0;
  const auto write = [&](const at::Tensor& rows, const at::Tensor& columns, const at::Tensor& value) {
    // The write does not accumulate, so points that share a cell do not add up; only channels 0
    // and 1 receive marks.
    canvas.index_put_({0, Slice(0, 2), rows, columns}, value.to(options.dtype()));
  };
  write(iy0, ix0, wx0 * wy0);
  write(iy1, ix0, wx1 * wy0);
  write(iy0, ix1, wx0 * wy1);
  write(iy1, ix1, wx1 * wy1);
  // The canvas has batch 1, so the enlarged marks broadcast over every batch entry when added.
  const at::Tensor enlarged = at::upsample_bicubic2d(canvas, {height, width}, false);
  result.tensor = result.tensor + enlarged;
  return result;
}

KestoTensor drawRectangles(const KestoTensor& image, const KestoTensor& boxes, int r, int g, int b, int thickness) {
  if (boxes.tensor.dim() != 2 || boxes.tensor.size(1) < 4) {
    Logging::logger.log(Logging::err, "{}", "Tensor must be of shape [b, 4]");
    throw std::invalid_argument("Tensor must be of shape [b, 4]");
  }
  const DataTypeEnum type = image.get_type();
  const ValueRangeEnum range = image.get_value_range();
  const ColorFormatEnum format = image.get_color_format();
  // Drawn in 0..1 floats whatever the image's range; the range and element
  // type are restored afterwards.
  KestoTensor working = toType(image, FLOAT_32);
  if (range == MINUS_0_5_TO_0_5) {
    // The range conversion refuses this source; its step into 0..1 is a shift.
    working = working + 0.5;
    working.value_range = ZERO_TO_ONE;
  } else if (hasConvertibleRange(range)) {
    working = convertValueRange(working, ZERO_TO_ONE);
  }
  cv::Mat src = tensorToCvMat(working);
  cv::Mat dst(src.size(), src.type());
  cv::Scalar colour;
  if (format == RGB) {
    cv::cvtColor(src, dst, cv::COLOR_RGB2BGR);
    // OpenCV colour scalars follow the matrix's channel order, and the matrix holds 0..1 floats,
    // so r = 255 becomes 1.0 in the third slot.
    colour = cv::Scalar(b / 255.0, g / 255.0, r / 255.0, 0);
  } else if (format == ARGB) {
    cv::mixChannels(&src, 1, &dst, 1, kArgbBgraPairs, 4);
    // The fourth slot is the alpha of the BGRA matrix, drawn fully opaque.
    colour = cv::Scalar(b / 255.0, g / 255.0, r / 255.0, 1.0);
  } else {
    Logging::logger.log(Logging::err, "{}", "cannot draw rectangle");
    throw std::exception();
  }
  // Only columns 0 to 3 are read, as two opposite corners truncated to int on the CPU.
  const at::Tensor corners = boxes.tensor.cpu().to(at::kInt).contiguous();
  const auto rows = corners.accessor<int32_t, 2>();
  for (int64_t i = 0; i < corners.size(0); ++i) {
    cv::rectangle(dst, cv::Point(rows[i][0], rows[i][1]), cv::Point(rows[i][2], rows[i][3]), colour, thickness,
                  cv::LINE_AA, 0);
  }
  if (format == RGB) {
    cv::cvtColor(dst, src, cv::COLOR_BGR2RGB);
  } else {
    cv::mixChannels(&dst, 1, &src, 1, kArgbBgraPairs, 4);
  }
  KestoTensor drawn = cvMatToTensor(src, format);
  if (hasConvertibleRange(range)) drawn = convertValueRange(drawn, range);
  if (isIntegerType(type)) drawn.tensor = drawn.tensor.round();
  return toTypeClamped(drawn, type);
}

KestoTensor writeText(const std::string& text, int width, int height) {
  // cv::Mat takes rows first, so height comes before width.
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::putText(canvas, text, cv::Point(100, 100), cv::FONT_HERSHEY_DUPLEX, 1.0, cv::Scalar(255, 255, 255, 0), 1,
              cv::LINE_8, false);
  // Both copies give the result storage of its own, apart from the local matrix.
  return cloneTensor(cvMatToTensor(canvas.clone(), RGB));
}

}  // namespace kesto::ml_core
