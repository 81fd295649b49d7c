#include "image/full/host_copy.h"

#include <cmath>
#include <exception>
#include <limits>

#include "image/full/color_conversion.h"
#include "image/full/tensor_creation.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/type_mapping.h"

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

KestoTensor prepareForHostCopy(const KestoTensor& input, DataTypeEnum type, ColorFormatEnum color_format,
                               OrderEnum order, ValueRangeEnum norm, DeviceEnum device) {
  if (device == MPS && type == SHORT) {
    Logging::logger.log(Logging::err, "mps backend cannot hold short type");
    Logging::logger.log(Logging::err, "{}", "mps backend cannot hold short type");
    throw std::exception();
  }
  KestoTensor t = toType(input, FLOAT_32);
  t = convertValueRange(t, ZERO_TO_ONE);
  t = convertColorFormat(t, color_format, defaultLabNorms());
  t = convertValueRange(t, norm);
  t = convertOrder(t, order);
  if (type == SHORT && t.get_device() == MPS) t = toCpu(t);
  const bool temporary = t.tensor.defined() && input.tensor.defined() &&
                         !t.tensor.storage().is_alias_of(input.tensor.storage());
  t = narrowClamped(t, type, temporary);
  t = contiguousTensor(t);
  return toDevice(t, device);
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
