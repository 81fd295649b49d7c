/*
 * Converts image tensors between colour formats. convertColorFormat returns the input untouched
 * for the same format or an ARBITRARY_CHANNELS target. Otherwise it moves the data to a BTCHW work
 * tensor and dispatches on the source and target pair to channel picks, slices or the per-pixel
 * formulas. It then retags the result and restores the input's order and value range. Each formula
 * function switches to BCHW, cuts the channels apart, combines and joins them, and returns in its
 * input's order. LAB goes through XYZ both ways, and any pair without a branch is logged and
 * refused with an exception.
 */
#include "image/full/color_conversion.h"

#include <exception>
#include <vector>

#include <ATen/TensorIndexing.h>
#include <ATen/ops/full.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/where.h>

#include "image/full/elementwise.h"
#include "image/full/compositing.h"
#include "image/full/tensor_creation.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/shape_ops.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/progress.h"

namespace kesto::ml_core {

using at::indexing::Slice;

namespace {

// Channel dimension of the working layouts.
constexpr int64_t kBchwChannels = 1;
// In BTCHW the channels sit one place later, behind the time dimension.
constexpr int64_t kBtchwChannels = 2;

// The tensor is taken by value, so only the copy's colour tag changes.
KestoTensor tagged(KestoTensor t, ColorFormatEnum format) {
  t.color_format = format;
  return t;
}

// Channels [first, last) of a BCHW tensor, all four dimensions kept.
KestoTensor channels(const KestoTensor& bchw, int64_t first, int64_t last, ColorFormatEnum format) {
  return indexTensor(bchw, {Slice(), Slice(first, last), Slice(), Slice()}, format);
}

// The listed channels of dimension `dim`, in that order.
KestoTensor pick(const KestoTensor& t, int64_t dim, const std::vector<int64_t>& which, ColorFormatEnum format) {
  // The index is moved to the tensor's device for index_select. The order of `which` is the order
  // of the output channels, so {2, 1, 0} turns RGB into BGR.
  const at::Tensor index = at::tensor(which, at::kLong).to(t.tensor.device());
  return tagged(withTensor(t, at::index_select(t.tensor, dim, index)), format);
}

// Piecewise curves select per element: both branches are computed over the
// whole tensor, and a branch that is undefined where it is not taken (a power
// of a negative number) must not leak into the result.
KestoTensor select(const KestoTensor& value, double threshold, const KestoTensor& high, const KestoTensor& low) {
  // where takes `high` wherever the comparison holds and `low` elsewhere. The result carries
  // high's tags.
  return withTensor(high, at::where(greaterThan(value, threshold).tensor, high.tensor, low.tensor));
}

KestoTensor join(const std::vector<KestoTensor>& pieces, const KestoTensor& like, ColorFormatEnum format) {
  // Joins along the BCHW channel dimension, with the device and element type of `like`.
  return catTensors(pieces, kBchwChannels, like.get_device(), like.get_type(), format, true);
}

// 1 x 3 x 1 x 1 reference white (D65) on the device of `like`.
KestoTensor referenceWhite(const KestoTensor& like) {
  // The XYZ of the white point. Dividing by it (xyzToLab) or multiplying by it (labToXyz) maps
  // white to and from 1 in each channel.
  const at::Tensor white = at::tensor(std::vector<float>{0.95047f, 1.0f, 1.08883f}, at::kFloat).view({1, 3, 1, 1});
  return toDevice(KestoTensor(white, BCHW, RGB, UNKNOWN_VALUE_RANGE), like.get_device());
}

// A constant channel of sizes [1, 1, 1, h, w] in the working layout.
KestoTensor constantChannel(const KestoTensor& btchw, double value, ColorFormatEnum format) {
  const auto sizes = btchw.tensor.sizes();
  // Batch and time are 1, and height and width come from dimensions 3 and 4 of the BTCHW tensor.
  KestoTensor channel =
      onesTensor({1, 1, 1, sizes[3], sizes[4]}, BTCHW, btchw.get_device(), btchw.get_type(), format);
  // onesTensor already holds 1, so no fill is needed.
  if (value == 1.0) return channel;
  if (btchw.get_type() == SHORT) {
    // 16-bit values are unsigned bits in a signed element: 32768 does not
    // fit a plain fill.
    channel.tensor = castElements(at::full(channel.tensor.sizes(), value, channel.tensor.options().dtype(at::kFloat)), SHORT);
  } else {
    channel.tensor.fill_(value);
  }
  return channel;
}

// Never returns, so a switch branch that calls it cannot leave result unset.
[[noreturn]] void refusePair(ColorFormatEnum from, ColorFormatEnum to) {
  Logging::logger.log(Logging::err, "can't convert {} to {}", colorFormatName(from), colorFormatName(to));
  Logging::logger.log(Logging::err, "{}", "can't convert format");
  throw std::exception();
}

}  // namespace

// Used by labToRgb and rgbToLab: L is scaled by l_norm and shifted by l_cent, and a and b are
// scaled by ab_norm.
LAB_NORMS defaultLabNorms() { return LAB_NORMS{100.0, 50.0, 110.0}; }

// The value meaning fully opaque in each range, so an added alpha channel matches the colour
// channels. Ranges not listed, ZERO_TO_ONE among them, use 1.
double opaqueValue(ValueRangeEnum range) {
  switch (range) {
    case ZERO_TO_255: return 255.0;
    case MINUS_0_5_TO_0_5: return 0.5;
    case ZERO_TO_32768: return 32768.0;
    default: return 1.0;
  }
}

KestoTensor rgbToYCbCr(const KestoTensor& input) {
  const KestoTensor c = convertOrder(input, BCHW);
  const KestoTensor r = channels(c, 0, 1, R);
  const KestoTensor g = channels(c, 1, 2, R);
  const KestoTensor b = channels(c, 2, 3, R);
  // For example, white (1, 1, 1) gives Y = 0.299 + 0.587 + 0.114 = 1. Cb = Cr = 0.5 because b - y
  // and r - y are 0.
  const KestoTensor y = sumTensors(sumTensors(r * 0.299, g * 0.587), b * 0.114);
  const KestoTensor cb = (b - y) * 0.564 + 0.5;
  const KestoTensor cr = (r - y) * 0.713 + 0.5;
  return convertOrder(tagged(join({y, cb, cr}, y, YCBCR), YCBCR), input.order);
}

KestoTensor xyzToRgb(const KestoTensor& input) {
  const KestoTensor c = convertOrder(input, BCHW);
  const KestoTensor x = channels(c, 0, 1, R);
  const KestoTensor y = channels(c, 1, 2, R);
  const KestoTensor z = channels(c, 2, 3, R);
  const KestoTensor r = (x * 3.24048134 - y * 1.53715152) - z * 0.49853633;
  const KestoTensor g = (x * -0.96925495 + y * 1.87599) + z * 0.04155593;
  const KestoTensor b = (x * 0.05564664 - y * 0.20404134) + z * 1.05731107;
  // Negative linear values become 0 before the power. A linear 0.002 is below 0.0031308 and
  // becomes 0.002 * 12.92 = 0.0258.
  const KestoTensor linear = clampTensor(join({r, g, b}, c, RGB), 0.0, 10000.0);
  const KestoTensor high = powTensor(linear, 0.4166666666666667) * 1.055 + -0.055;
  const KestoTensor low = linear * 12.92;
  return convertOrder(tagged(select(linear, 0.0031308, high, low), RGB), input.order);
}

KestoTensor labToXyz(const KestoTensor& input) {
  const KestoTensor c = convertOrder(input, BCHW);
  const KestoTensor l = channels(c, 0, 1, R);
  const KestoTensor a = channels(c, 1, 2, R);
  const KestoTensor b = channels(c, 2, 3, R);
  const KestoTensor fy = (l + 16.0) / 116.0;
  const KestoTensor fx = a / 500.0 + fy;
  const KestoTensor fz = clampTensor(fy - b / 200.0, 0.0, 1000000.0);
  const KestoTensor f = join({fx, fy, fz}, c, XYZ);
  const KestoTensor high = powTensor(f, 3.0);
  const KestoTensor low = (f + -0.13793103448275862) / 7.787;
  // 0.2068966 is where the two pieces meet: both its cube and (f - 4/29) / 7.787 give about
  // 0.00886.
  const KestoTensor xyz = select(f, 0.2068966, high, low) * referenceWhite(f);
  return convertOrder(tagged(xyz, XYZ), input.order);
}

KestoTensor labToRgb(const KestoTensor& input, LAB_NORMS norms) {
  const KestoTensor c = convertOrder(input, BCHW);
  // Stored L and ab are scaled back to plain LAB before the XYZ step. rgbToLab applies the
  // inverse.
  const KestoTensor l = channels(c, 0, 1, L) * norms.l_norm + norms.l_cent;
  const KestoTensor ab = channels(c, 1, 3, AB) * norms.ab_norm;
  const KestoTensor lab = join({l, ab}, l, LAB);
  return convertOrder(tagged(xyzToRgb(labToXyz(lab)), RGB), input.order);
}

KestoTensor rgbToXyz(const KestoTensor& input) {
  const KestoTensor c = convertOrder(input, BCHW);
  const KestoTensor high = powTensor((c + 0.055) / 1.055, 2.4);
  const KestoTensor low = c / 12.92;
  const KestoTensor linear = select(c, 0.04045, high, low);
  const KestoTensor r = channels(linear, 0, 1, R);
  const KestoTensor g = channels(linear, 1, 2, R);
  const KestoTensor b = channels(linear, 2, 3, R);
  // For example, white (1, 1, 1) stays 1 after linearising. These rows sum to about 0.9505, 1.0000
  // and 1.0888, which is the reference white, so xyzToLab then gives L = 100 with a and b near 0.
  const KestoTensor x = (r * 0.412453 + g * 0.35758) + b * 0.180423;
  const KestoTensor y = (r * 0.212671 + g * 0.71516) + b * 0.072169;
  const KestoTensor z = (r * 0.019334 + g * 0.119193) + b * 0.950227;
  return convertOrder(tagged(join({x, y, z}, linear, XYZ), XYZ), input.order);
}

KestoTensor xyzToLab(const KestoTensor& input) {
  const KestoTensor x = convertOrder(input, BCHW);
  const KestoTensor t = x / referenceWhite(x);
  const KestoTensor high = powTensor(t, 0.3333333333333333);
  // 7.787 t + 16/116 is the linear piece for small t. At 0.008856 it meets the cube root at about
  // 0.2069.
  const KestoTensor low = t * 7.787 + 0.13793103448275862;
  const KestoTensor f = select(t, 0.008856, high, low);
  const KestoTensor fx = channels(f, 0, 1, R);
  const KestoTensor fy = channels(f, 1, 2, R);
  const KestoTensor fz = channels(f, 2, 3, R);
  const KestoTensor l = fy * 116.0 + -16.0;
  const KestoTensor a = (fx - fy) * 500.0;
  const KestoTensor b = (fy - fz) * 200.0;
  return convertOrder(tagged(join({l, a, b}, x, LAB), LAB), input.order);
}

KestoTensor rgbToLab(const KestoTensor& input, LAB_NORMS norms) {
  const KestoTensor c = convertOrder(input, BCHW);
  const KestoTensor lab = xyzToLab(rgbToXyz(c));
  // This inverts labToRgb: L is shifted by l_cent and divided by l_norm, and a and b are divided
  // by ab_norm.
  const KestoTensor l = (channels(lab, 0, 1, L) + -norms.l_cent) / norms.l_norm;
  const KestoTensor ab = channels(lab, 1, 3, AB) / norms.ab_norm;
  return convertOrder(tagged(join({l, ab}, c, LAB), LAB), input.order);
}

KestoTensor convertColorFormat(const KestoTensor& input, ColorFormatEnum target, LAB_NORMS lab_norms) {
  const ColorFormatEnum source = input.color_format;
  Logging::logger.log(Logging::debug, "convert color format {} to {}", colorFormatName(source),
                      colorFormatName(target));
  // This early return does not touch order or value range.
  if (target == ARBITRARY_CHANNELS || target == source) {
    Logging::logger.log(Logging::debug, "{}", "return original");
    return input;
  }
  // Order and range are saved here and put back at the end, whatever layout or range a branch
  // produces.
  const OrderEnum order = input.order;
  const ValueRangeEnum range = input.value_range;
  const KestoTensor work = convertOrder(input, BTCHW);
  // Channels without a format throw DataError, not the plain exception of refusePair.
  if (source == ARBITRARY_CHANNELS) {
    Logging::logger.log(Logging::err, "{}", "can't convert raw format");
    throw DataError("can't convert raw format: channels without a colour format cannot become " +
                    colorFormatName(static_cast<int>(target)));
  }
  // slice and join5 work on dimension 2, the BTCHW channel dimension.
  const auto slice = [&](int64_t first, int64_t last, ColorFormatEnum format) {
    return indexTensor(work, {Slice(), Slice(), Slice(first, last), Slice(), Slice()}, format);
  };
  const auto join5 = [&](const std::vector<KestoTensor>& pieces, ColorFormatEnum format, bool align) {
    return catTensors(pieces, kBtchwChannels, pieces.front().get_device(), pieces.front().get_type(), format, align);
  };

  KestoTensor result;
  switch (source) {
    case XYZ:
      if (target == RGB) result = xyzToRgb(work);
      else if (target == LAB) result = xyzToLab(work);
      else refusePair(source, target);
      break;
    case LAB:
      if (target == RGB) result = labToRgb(work, lab_norms);
      else if (target == XYZ) result = labToXyz(work);
      else if (target == AB) result = slice(1, 3, AB);
      else if (target == L) result = slice(0, 1, L);
      else refusePair(source, target);
      break;
    case RGB:
      switch (target) {
        case XYZ: result = rgbToXyz(work); break;
        case LAB: result = rgbToLab(work, lab_norms); break;
        case YCBCR: result = rgbToYCbCr(work); break;
        // Y goes through YCbCr. The recursive call takes the YCBCR branch and keeps channel 0.
        case Y: result = convertColorFormat(rgbToYCbCr(work), Y); break;
        case BGR: result = pick(work, kBtchwChannels, {2, 1, 0}, BGR); break;
        case BRG: result = pick(work, kBtchwChannels, {2, 0, 1}, BRG); break;
        case R: result = slice(0, 1, R); break;
        case ARGB: {
          // Opaque in the input's own range: an alpha of 1 would read as
          // nearly transparent in a 0..255 image.
          KestoTensor alpha = constantChannel(work, opaqueValue(range), A);
          // The tag matches the values, which are already in the input's range.
          alpha.value_range = range;
          result = join5({alpha, work}, ARGB, false);
          break;
        }
        case BGRA: {
          // Built in 0..1 so that a constant 1 is opaque. The final range conversion maps it to
          // the input's range.
          const KestoTensor unit = convertValueRange(work, ZERO_TO_ONE);
          const KestoTensor bgr = pick(unit, kBtchwChannels, {2, 1, 0}, BGR);
          result = join5({bgr, constantChannel(unit, 1.0, A)}, BGRA, true);
          break;
        }
        case A: {
          KestoTensor alpha = constantChannel(work, opaqueValue(range), A);
          alpha.value_range = range;
          alpha.order = BTCHW;
          result = alpha;
          break;
        }
        default: refusePair(source, target);
      }
      break;
    case BGR:
      if (target == RGB) result = pick(work, kBtchwChannels, {2, 1, 0}, RGB);
      else refusePair(source, target);
      break;
    case ARGB:
      if (target == RGB) result = pick(work, kBtchwChannels, {1, 2, 3}, RGB);
      else if (target == BGRA) result = pick(work, kBtchwChannels, {3, 2, 1, 0}, BGRA);
      else if (target == BGR) result = pick(work, kBtchwChannels, {3, 2, 1}, BGR);
      else if (target == A) result = pick(work, kBtchwChannels, {0}, A);
      else refusePair(source, target);
      break;
    case BGRA:
      if (target == ARGB) result = pick(work, kBtchwChannels, {3, 2, 1, 0}, ARGB);
      else if (target == RGB) result = pick(work, kBtchwChannels, {2, 1, 0}, RGB);
      else refusePair(source, target);
      break;
    case BRG:
      if (target == RGB) result = pick(work, kBtchwChannels, {1, 2, 0}, RGB);
      else refusePair(source, target);
      break;
    case YCBCR:
      if (target == Y) result = pick(work, kBtchwChannels, {0}, Y);
      else refusePair(source, target);
      break;
    case R:
      // R becomes grey RGB by repeating its single channel three times. R to A keeps the data and
      // only the tag changes.
      if (target == RGB) result = repeatTensor(work, {1, 1, 3, 1, 1}, RGB);
      else if (target == A) result = work;
      else refusePair(source, target);
      break;
    case UV:
      if (target == ARGB || target == RGB) {
        const KestoTensor unit = convertValueRange(work, ZERO_TO_ONE);
        // U and V fill the first two channels, and a zero channel completes RGB. ARGB puts an
        // alpha of 1 first, with all of it in 0..1.
        const KestoTensor blue = constantChannel(unit, 0.0, R);
        if (target == ARGB) result = join5({constantChannel(unit, 1.0, A), unit, blue}, ARGB, true);
        else result = join5({unit, blue}, RGB, true);
      } else {
        refusePair(source, target);
      }
      break;
    case A:
    case L:
    case Y:
      if (target == R) result = work;
      else refusePair(source, target);
      break;
    default: refusePair(source, target);
  }
  // Branches that return work or a slice still carry the source tag (A, L or Y to R, for example),
  // so the target is set here for every branch.
  result.color_format = target;
  result = convertOrder(result, order);
  // Every result, including those built in 0..1, is converted to the range saved from the input.
  return convertValueRange(result, range);
}

}  // namespace kesto::ml_core
