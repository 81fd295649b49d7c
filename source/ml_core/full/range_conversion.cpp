#include "ml_core/full/range_conversion.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "ml_core/full/imagenet.h"
#include "ml_core/layout.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

int getNumberOfChannels(const KestoTensor& t) {
  int64_t index = 0;
  switch (t.order) {
    case BCHW: index = 1; break;
    case CHW: index = 0; break;
    case HWC: index = 2; break;
    case BHWC: index = 3; break;
    case C: index = 0; break;
    case BC: index = 1; break;
    case BWHC: index = 3; break;
    case BHW: index = -1; break;
    default:
      Logging::logger.log(Logging::debug, "order: {}", static_cast<int>(t.order));
      throw std::invalid_argument("order not implemented in get nchannels");
  }
  // A rank that differs from the order's would name another dimension.
  if (t.tensor.dim() != expectedDimsOfOrder(t.order)) {
    Logging::logger.log(Logging::err, "a tensor of {} dimensions does not fit order {}", t.tensor.dim(),
                        orderName(t.order));
    throw std::invalid_argument("tensor rank does not fit its order");
  }
  return index < 0 ? 1 : static_cast<int>(t.tensor.size(index));
}

namespace {

bool isKnownRange(int range) { return range >= ZERO_TO_ONE && range <= ZERO_TO_32768; }

bool isIntegerType(DataTypeEnum type) {
  return type == KESTO_BYTE || type == SHORT || type == INT_32 || type == INT_64 || type == KESTO_BOOL;
}

// The float32 bounds of each integer type that convert to it without
// overflow (the largest float below 2^31 and 2^63 for the wide types).
std::pair<double, double> floatRangeOf(DataTypeEnum type) {
  switch (type) {
    case KESTO_BYTE: return {0.0, 255.0};
    case SHORT: return {0.0, 65535.0};
    case INT_32: return {-2147483648.0, 2147483520.0};
    case INT_64: return {-9223372036854775808.0, 9223371487098961920.0};
    default: return {0.0, 1.0};
  }
}

}  // namespace

KestoTensor convertValueRange(const KestoTensor& t, ValueRangeEnum target) {
  KestoTensor result = t;
  const ValueRangeEnum source = t.value_range;
  Logging::logger.log(Logging::debug, "convert {} to {}", valueRangeName(source), valueRangeName(target));
  if (source == target || source == UNKNOWN_VALUE_RANGE) return result;

  const DataTypeEnum type = t.get_type();
  result = toType(result, FLOAT_32);
  // Once `result` holds an image of its own (not the input's), the steps
  // write into it instead of allocating one image each.
  auto step = [&](auto&& in_place, auto&& fresh) {
    if (result.tensor.is_alias_of(t.tensor)) {
      result.tensor = fresh(result.tensor);
    } else {
      in_place(result.tensor);
    }
  };
  auto add = [&](double v) { step([v](at::Tensor& x) { x.add_(v); }, [v](const at::Tensor& x) { return x.add(v); }); };
  auto mul = [&](double v) { step([v](at::Tensor& x) { x.mul_(v); }, [v](const at::Tensor& x) { return x.mul(v); }); };
  auto div = [&](double v) { step([v](at::Tensor& x) { x.div_(v); }, [v](const at::Tensor& x) { return x.div(v); }); };
  auto clamp = [&](double lo, double hi) {
    step([=](at::Tensor& x) { x.clamp_(lo, hi); }, [=](const at::Tensor& x) { return x.clamp(lo, hi); });
  };

  switch (source) {
    case ZERO_TO_ONE: break;
    case MINUS_ONE_TO_ONE: add(1.0); mul(0.5); break;
    case IMAGENET: result = fromImagenetNormalization(result); break;
    case ZERO_TO_255: div(255.0); break;
    case ZERO_TO_32768: div(32768.0); break;
    default:
      Logging::logger.log(Logging::err, "cannot convert from {} ({})", valueRangeName(source),
                          static_cast<int>(source));
      throw std::invalid_argument("norm error");
  }
  result.value_range = ZERO_TO_ONE;

  if (!isKnownRange(target)) {
    Logging::logger.log(Logging::err, "cannot convert to {}", static_cast<int>(target));
    throw std::invalid_argument("norm error");
  }
  switch (target) {
    case MINUS_ONE_TO_ONE: mul(2.0); add(-1.0); break;
    case IMAGENET: result = toImagenetNormalization(result); break;
    case ZERO_TO_255: mul(255.0); break;
    case MINUS_0_5_TO_0_5: add(-0.5); break;
    case ZERO_TO_32768: mul(32768.0); clamp(0.0, 32768.0); break;
    default: break;
  }
  result.value_range = target;

  // Integers hold only the 0-255 and 0-32768 ranges' values: an integer image
  // in any other range (fractional or unknown) stays float rather than being
  // cut to 0 and 1.
  if (isIntegerType(type) && target != ZERO_TO_255 && target != ZERO_TO_32768) return result;
  if (isIntegerType(type) && type != KESTO_BOOL) {
    const auto [low, high] = floatRangeOf(type);
    clamp(low, high);
  }
  return toType(result, type);
}

}  // namespace kesto::ml_core
