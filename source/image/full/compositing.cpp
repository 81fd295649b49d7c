/*
 * Thin wrappers over the tensor library that keep their input's tags: two element-wise joins
 * carrying the first operand's tags, a CPU grid sampler that restores the image's element type and
 * device, an absolute-tolerance closeness test and a hash over float bytes.
 */
#include "image/full/compositing.h"

#include <utility>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"

namespace kesto::ml_core {

KestoTensor sumTensors(const KestoTensor& first, const KestoTensor& second) {
  KestoTensor result = first;
  // Alpha 1 makes this a plain sum; the two operands must broadcast together.
  result.tensor = first.tensor.add(second.tensor, at::Scalar(int64_t{1}));
  return result;
}

KestoTensor maxOfTensors(const KestoTensor& first, const KestoTensor& second) {
  KestoTensor result = first;
  result.tensor = at::maximum(first.tensor, second.tensor);
  return result;
}

KestoTensor gridSample(KestoTensor image, KestoTensor grid) {
  const DeviceEnum device = image.get_device();
  // The sampling runs on the CPU in 32-bit floats whatever the input, and the image's type and
  // device are put back at the end.
  image = toCpu(image);
  grid = toCpu(grid);
  if (grid.order == CHW) grid = convertOrder(grid, BHWC);
  const DataTypeEnum type = image.get_type();
  const at::Tensor input = castElements(image.tensor, FLOAT_32);
  const at::Tensor positions = castElements(grid.tensor, FLOAT_32);
  // Modes of the library's sampler: 0 bilinear, 0 zeros padding.
  image.tensor = at::grid_sampler(input, positions, 0, 0, /*align_corners=*/false);
  return toDevice(toType(image, type), device);
}

bool tensorsAllClose(const at::Tensor& first, const at::Tensor& second, double tolerance) {
  // A relative tolerance of zero makes the test purely absolute: 1.0 and 1.05 are close for
  // tolerance 0.1.
  return at::allclose(first, second, /*rtol=*/0.0, /*atol=*/tolerance, /*equal_nan=*/false);
}

KestoHash hashFloatVector(const std::vector<float>& values) {
  KestoHash hash(0, 0, 0, 0);
  for (float value : values) mixDataIntoHash(&value, sizeof value, hash);
  return hash;
}

}  // namespace kesto::ml_core
