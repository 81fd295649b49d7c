/*
 * Resizes the two spatial dimensions of a tagged tensor. It validates the mode and the size count,
 * converts to BCHW, dispatches to the tensor library's 2-D upsampling or adaptive pooling, then
 * converts back to the input's order. Nearest and area refuse align_corners. Linear and trilinear
 * are always refused, because the tensor here is four-dimensional. interpolateTensor only turns a
 * scale factor into sizes through scaledSizes and calls resizeTensor.
 */
#include "image/full/resize.h"

#include <stdexcept>
#include <string>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

namespace {

// "(1, 3, 4, )": how sizes appear in log lines.
std::string sizesText(at::IntArrayRef sizes) {
  // A separator follows every size, so {1, 3} gives "(1, 3, )".
  std::string text = "(";
  for (int64_t size : sizes) text += std::to_string(size) + ", ";
  return text + ")";
}

// The library's own refusals for what its functional interpolation does not
// take on a four-dimensional tensor.
void refuseAlignCornersFor(bool align_corners) {
  // TORCH_CHECK throws the library's error with this text when the flag is set.
  TORCH_CHECK(!align_corners,
              "align_corners option can only be set with the interpolating modes: linear | bilinear | bicubic | "
              "trilinear");
}

}  // namespace

KestoTensor resizeTensor(const KestoTensor& input, const std::vector<int64_t>& sizes, int mode, bool align_corners,
                         bool antialias) {
  // Checked before the range test so the retired mode gets its own message; it throws a bare
  // std::exception.
  if (mode == INTERP_PIL_BICUBIC) {
    Logging::logger.log(Logging::err, "do not use pil bicubic anymore");
    throw std::exception();
  }
  if (mode < INTERP_NEAREST || mode > INTERP_PIL_BICUBIC) {
    // An unknown mode used to leave the image unresized without a word.
    Logging::logger.log(Logging::err, "unknown interpolation mode {}", mode);
    throw std::invalid_argument("unknown interpolation mode");
  }
  if (sizes.size() != 2) {
    Logging::logger.log(Logging::err, "resize needs a height and a width, got {} sizes", sizes.size());
    throw std::invalid_argument("resize needs two sizes");
  }
  // For any other mode the antialias flag is silently ignored.
  const bool use_antialias = antialias && (mode == INTERP_BILINEAR || mode == INTERP_BICUBIC);
  if (use_antialias) Logging::logger.log(Logging::debug, "antialias {}", sizesText(input.tensor.sizes()));

  const OrderEnum order = input.order;
  // The 2-D upsampling and pooling calls take N x C x H x W, hence BCHW here and the conversion
  // back at the end.
  KestoTensor result = convertOrder(input, BCHW);
  const at::Tensor& t = result.tensor;
  const at::IntArrayRef out(sizes);
  // An unset align-corners flag is false for the interpolating modes.
  const c10::optional<double> no_scale;
  // The empty scale optionals leave the scale to be derived from the input sizes and `out`.
  switch (mode) {
    case INTERP_NEAREST:
      refuseAlignCornersFor(align_corners);
      result.tensor = at::upsample_nearest2d(t, out, no_scale, no_scale);
      break;
    case INTERP_LINEAR:
      // TORCH_CHECK(false) always throws, so this case never falls through into bilinear; the same
      // holds for trilinear.
      TORCH_CHECK(false, "Got 4D input, but linear mode needs 3D input");
    case INTERP_BILINEAR:
      result.tensor = use_antialias ? at::_upsample_bilinear2d_aa(t, out, align_corners, no_scale, no_scale)
                                    : at::upsample_bilinear2d(t, out, align_corners, no_scale, no_scale);
      break;
    case INTERP_BICUBIC:
      result.tensor = use_antialias ? at::_upsample_bicubic2d_aa(t, out, align_corners, no_scale, no_scale)
                                    : at::upsample_bicubic2d(t, out, align_corners, no_scale, no_scale);
      break;
    case INTERP_TRILINEAR:
      TORCH_CHECK(false, "Got 4D input, but trilinear mode needs 5D input");
    case INTERP_AREA: {
      refuseAlignCornersFor(align_corners);
      // The device is remembered so the CPU pooling result can be moved back to where the input
      // was.
      const DeviceEnum device = fromTorchDeviceType(t.device().type());
      KestoTensor on_cpu = toCpu(result);
      on_cpu.tensor = at::adaptive_avg_pool2d(on_cpu.tensor, out);
      result = toDevice(on_cpu, device);
      break;
    }
    default:
      break;
  }
  return convertOrder(result, order);
}

KestoTensor interpolateTensor(const KestoTensor& input, int mode, bool align_corners, bool antialias, float factor) {
  // Sizes come from scaledSizes, e.g. 100 x 50 with factor 0.5 becomes 50 x 25.
  return resizeTensor(input, scaledSizes(input.get_height(), input.get_width(), factor), mode, align_corners,
                      antialias);
}

}  // namespace kesto::ml_core
