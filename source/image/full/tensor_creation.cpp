/*
 * Factories for new tagged tensors. Each one maps the engine's device and type tags to library
 * options through optionsFor. Size lists are checked for negative entries before allocation, and
 * refusals are logged before throwing. randTensor draws on a private CPU generator and copies the
 * result to the target device. checkerboardTensor builds one tile of two squares by two, repeats
 * it, and resizes the board to the exact height and width.
 */
#include "image/full/tensor_creation.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include "logsink/logger.h"
#include "ml_core/full/type_mapping.h"

namespace kesto::ml_core {

namespace {

at::TensorOptions optionsFor(DeviceEnum device, DataTypeEnum type) {
  return at::TensorOptions().dtype(toTorchScalarType(type)).device(toTorchDevice(device));
}

// The exception carries no message; the text reaches only the log.
[[noreturn]] void refuse(const char* text) {
  Logging::logger.log(Logging::err, "{}", text);
  throw std::exception();
}

}  // namespace

// A zero entry passes and yields a tensor with no elements.
void checkNonNegativeSizes(const std::vector<int64_t>& sizes) {
  for (int64_t size : sizes)
    if (size < 0) refuse("size cannot be negative");
}

KestoTensor onesTensor(std::vector<int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                       ColorFormatEnum color) {
  checkNonNegativeSizes(sizes);
  // The value range tag is ZERO_TO_ONE whatever the element type.
  return KestoTensor(at::ones(sizes, optionsFor(device, type)), order, color, ZERO_TO_ONE);
}

KestoTensor zerosTensor(std::vector<int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                        ColorFormatEnum color) {
  checkNonNegativeSizes(sizes);
  return KestoTensor(at::zeros(sizes, optionsFor(device, type)), order, color, ZERO_TO_ONE);
}

KestoTensor randTensor(std::vector<int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                       ColorFormatEnum color, int seed) {
  checkNonNegativeSizes(sizes);
  const at::TensorOptions options = optionsFor(device, type);
  // The seed is part of the node's hash, so the draw must depend on it alone:
  // a local CPU generator, the values then moved to the target device.
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(static_cast<uint64_t>(int64_t{seed}));
  // Drawing on the CPU and copying afterwards keeps the values independent of the device's own
  // generator.
  at::Tensor values = at::rand(sizes, generator, options.device(at::kCPU));
  if (!options.device().is_cpu()) values = values.to(options.device());
  return KestoTensor(std::move(values), order, color, ZERO_TO_ONE);
}

KestoTensor scalarTensor(DeviceEnum device, double value) {
  // The float product keeps FLOAT_32, e.g. value 2.5 gives [2.5].
  return onesTensor({1}, C, device, FLOAT_32, ARBITRARY_CHANNELS) * value;
}

KestoTensor arangeTensor(int begin, int end, DeviceEnum device, DataTypeEnum type) {
  const at::TensorOptions options = optionsFor(device, type);
  // Integer scalars with step 1 give whole numbers from begin up to end - 1; unsqueeze adds the
  // leading batch axis.
  at::Tensor range = at::arange(at::Scalar(int64_t{begin}), at::Scalar(int64_t{end}), at::Scalar(int64_t{1}), options);
  return KestoTensor(range.unsqueeze(0), BC, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
}

KestoTensor checkerboardTensor(int width, int height, DeviceEnum device, DataTypeEnum type) {
  // Square edge, e.g. height 100 gives g = 5.
  const int g = height / 20;
  // Below these the square edge or the repeat count across is 0: no pattern
  // to scale, and a division by zero for the height.
  if (g < 1 || width < 2 * g) {
    constexpr const char* text = "checkerboard needs a height of at least 20 and a width of at least two squares";
    Logging::logger.log(Logging::err, "{}", text);
    throw std::invalid_argument(text);
  }
  const at::TensorOptions options = optionsFor(device, type);
  const at::Tensor a = at::ones({1, 4, g, g}, options);
  const at::Tensor b = at::zeros({1, 4, g, g}, options);
  const at::Tensor top = at::cat({a, b}, 3);
  const at::Tensor bottom = at::cat({b, a}, 3);
  // A 2g x 2g tile with ones at the top left and bottom right, zeros elsewhere, in all four
  // channels.
  const at::Tensor tile = at::cat({top, bottom}, 2);
  // Whole tiles only, e.g. width 105, height 100, g = 5: 10 tiles across (100 columns) and 10
  // down; the resize then stretches 100 columns to 105.
  const at::Tensor board = tile.repeat({1, 1, 1, width / (2 * g)}).repeat({1, 1, height / (2 * g), 1});
  // Antialiased bilinear scaling blends values along square edges, so not every element is exactly
  // 0 or 1.
  at::Tensor resized = at::_upsample_bilinear2d_aa(board, {height, width}, /*align_corners=*/false);
  return KestoTensor(std::move(resized), BCHW, ARGB, ZERO_TO_ONE);
}

KestoTensor zerosLike(const KestoTensor& input) {
  // Refuses element types and devices the engine has no tag for.
  (void)toTorchScalarType(scalarTypeToDataType(input.tensor.scalar_type()));
  (void)toTorchDevice(fromTorchDeviceType(input.tensor.device().type()));
  // Copying the input keeps every tag; only the tensor is replaced.
  KestoTensor result = input;
  result.tensor = at::zeros_like(input.tensor);
  return result;
}

}  // namespace kesto::ml_core
