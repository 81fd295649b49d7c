// New tensors made from a few numbers: ones, zeros, uniform noise, a number,
// an integer range, a checkerboard test image, zeros shaped like a tensor.
#pragma once

#include <cstdint>
#include <vector>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// Logs "size cannot be negative" and throws a bare std::exception at the
// first negative entry; 0 is accepted.
void checkNonNegativeSizes(const std::vector<int64_t>& sizes);

// Tagged with `order`, `color` and ZERO_TO_ONE.
KestoTensor onesTensor(std::vector<int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                       ColorFormatEnum color);
KestoTensor zerosTensor(std::vector<int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                        ColorFormatEnum color);
// Uniform values in [0, 1). The draw comes from a generator of its own
// seeded with `seed` (sign-extended), so equal seeds give equal tensors on
// every device and no process-wide generator is touched.
KestoTensor randTensor(std::vector<int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
                       ColorFormatEnum color, int seed);

// One FLOAT_32 element of sizes [1], order C, ARBITRARY_CHANNELS, ZERO_TO_ONE.
KestoTensor scalarTensor(DeviceEnum device, double value);

// [[begin, ..., end - 1]] of sizes [1, end - begin], order BC,
// ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE.
KestoTensor arangeTensor(int begin, int end, DeviceEnum device, DataTypeEnum type);

// A [1, 4, height, width] BCHW ARGB pattern of squares with edge height / 20,
// opaque white (all ones) at the top left. Heights below 20 and widths below
// two squares have no pattern and are refused with std::invalid_argument.
KestoTensor checkerboardTensor(int width, int height, DeviceEnum device, DataTypeEnum type);

// Zeros of the input's sizes, element type and device, with all its tags.
KestoTensor zerosLike(const KestoTensor& input);

}  // namespace kesto::ml_core
