/*
 * Element-wise helpers for value ranges: subtracting a tensor from a scalar, and trace logging of
 * extremes.
 */
#include "image/full/value_range.h"

#include <ATen/ATen.h>

#include "logsink/logger.h"

namespace kesto::ml_core {

at::Tensor scalarMinusTensor(const c10::Scalar& scalar, const at::Tensor& tensor) {
  at::Tensor result = at::empty(tensor.sizes(), tensor.options());
  // Fill then in-place subtraction keeps the tensor's sizes, type and device.
  result.fill_(scalar);
  result.sub_(tensor);
  return result;
}

void logMinMax(const KestoTensor& t) {
  // Returning early skips the cast and both reductions when trace is off.
  if (!Logging::logger.enabled(Logging::trace)) return;
  const at::Tensor values = castElements(t.tensor, FLOAT_32);
  Logging::logger.log(Logging::trace, "min / max: {} {}", values.min().item<float>(), values.max().item<float>());
}

}  // namespace kesto::ml_core
