#include "image/full/host_copy.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "image/full/color_conversion.h"
#include "image/full/tensor_creation.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {

namespace {

// The largest value of the tensor's floating type that does not exceed `max`
// (2^31 - 1 is not a float: it would round up and wrap).
double upperBound(c10::ScalarType floating, double max) {
  if (floating == at::kFloat) {
    float bound = static_cast<float>(max);
    if (static_cast<double>(bound) > max) bound = std::nextafter(bound, 0.0f);
    return bound;
  }
  if (floating == at::kHalf) return std::min(max, 65504.0);
  double bound = max;
  if (static_cast<long double>(bound) > static_cast<long double>(max)) bound = std::nextafter(bound, 0.0);
  return bound;
}

bool integerRange(DataTypeEnum type, double& lo, double& hi) {
  switch (type) {
    case KESTO_BYTE: lo = 0; hi = 255; return true;
    case INT_32: lo = std::numeric_limits<int32_t>::min(); hi = std::numeric_limits<int32_t>::max(); return true;
    case INT_64:
      lo = static_cast<double>(std::numeric_limits<int64_t>::min());
      hi = std::nextafter(static_cast<double>(std::numeric_limits<int64_t>::max()), 0.0);
      return true;
    default: return false;
  }
}

}  // namespace

namespace {

// `may_write`: the tensor is a temporary nobody else holds, so the clamp can
// work in place instead of writing a further image.
KestoTensor narrowClamped(const KestoTensor& t, DataTypeEnum type, bool may_write) {
  double lo = 0;
  double hi = 0;
  if (!at::isFloatingType(t.tensor.scalar_type()) || !integerRange(type, lo, hi)) {
    return contiguousTensor(toType(t, type));
  }
  KestoTensor result = t;
  hi = upperBound(t.tensor.scalar_type(), hi);
  at::Tensor clamped = may_write ? t.tensor.clamp_(lo, hi) : t.tensor.clamp(lo, hi);
  // One pass for the narrowing and the layout.
  result.tensor = clamped.to(toTorchScalarType(type), false, false, c10::MemoryFormat::Contiguous);
  Logging::logger.log(Logging::debug, "tensor now has format {}", dataTypeName(type));
  return result;
}

}  // namespace

KestoTensor toTypeClamped(const KestoTensor& t, DataTypeEnum type) { return narrowClamped(t, type, false); }

namespace {

// Every step of the host copy works pixel by pixel, so it can run band by
// band of rows: then no whole float image of the result exists besides the
// input and the narrowed output.
constexpr int64_t kBandBytes = int64_t{4} << 20;  // of float work per band
constexpr int64_t kMinBandedBytes = int64_t{16} << 20;

bool isImageOrder(OrderEnum order) {
  switch (order) {
    case BCHW: case CHW: case HWC: case BHWC: case HW: case BHW: return true;
    default: return false;
  }
}

KestoTensor convertForHost(const KestoTensor& input, DataTypeEnum type, ColorFormatEnum color_format, OrderEnum order,
                           ValueRangeEnum norm) {
  KestoTensor t = toType(input, FLOAT_32);
  t = convertValueRange(t, ZERO_TO_ONE);
  t = convertColorFormat(t, color_format, defaultLabNorms());
  t = convertValueRange(t, norm);
  t = convertOrder(t, order);
  if (type == SHORT && t.get_device() == MPS) t = toCpu(t);
  const bool temporary = t.tensor.defined() && input.tensor.defined() &&
                         !t.tensor.storage().is_alias_of(input.tensor.storage());
  t = narrowClamped(t, type, temporary);
  return contiguousTensor(t);
}

// Rows per band, or 0 when the image is better converted whole.
int64_t bandRows(const KestoTensor& input, OrderEnum order) {
  if (!input.tensor.defined() || !input.tensor.device().is_cpu()) return 0;
  if (!isImageOrder(input.order) || !isImageOrder(order)) return 0;
  if (input.tensor.dim() != expectedDimsOfOrder(input.order)) return 0;
  const int64_t height = input.tensor.size(heightIndexOfOrder(input.order));
  const int64_t float_bytes = input.tensor.numel() * 4;
  if (height < 2 || float_bytes < kMinBandedBytes) return 0;
  const int64_t row_bytes = float_bytes / height;
  return std::max<int64_t>(1, kBandBytes / std::max<int64_t>(1, row_bytes));
}

}  // namespace

KestoTensor prepareForHostCopy(const KestoTensor& input, DataTypeEnum type, ColorFormatEnum color_format,
                               OrderEnum order, ValueRangeEnum norm, DeviceEnum device) {
  if (device == MPS && type == SHORT) {
    Logging::logger.log(Logging::err, "mps backend cannot hold short type");
    Logging::logger.log(Logging::err, "{}", "mps backend cannot hold short type");
    throw std::exception();
  }
  const int64_t rows = bandRows(input, order);
  if (rows == 0) return toDevice(convertForHost(input, type, color_format, order, norm), device);

  const int64_t in_dim = heightIndexOfOrder(input.order);
  const int64_t height = input.tensor.size(in_dim);
  KestoTensor result;
  for (int64_t start = 0; start < height; start += rows) {
    const int64_t count = std::min(rows, height - start);
    const KestoTensor band =
        convertForHost(withTensor(input, input.tensor.narrow(in_dim, start, count)), type, color_format, order, norm);
    const int64_t out_dim = heightIndexOfOrder(band.order);
    if (start == 0) {
      std::vector<int64_t> sizes = band.tensor.sizes().vec();
      sizes[out_dim] = height;
      result = withTensor(band, at::empty(sizes, band.tensor.options()));
    }
    result.tensor.narrow(out_dim, start, count).copy_(band.tensor);
  }
  return toDevice(result, device);
}

KestoTensor normPredOutput(const KestoTensor& x, const KestoTensor& a, const KestoTensor& b, const KestoTensor& c,
                           const KestoTensor& d) {
  KestoTensor r = (x - a) / (b - a);
  return r * (d - c) + c;
}

KestoTensor normalizeMinMax(const KestoTensor& x) {
  const DeviceEnum device = fromTorchDeviceType(x.tensor.device().type());
  return normPredOutput(x, minTensor(x), maxTensor(x), scalarTensor(device, 0.0), scalarTensor(device, 1.0));
}

}  // namespace kesto::ml_core
