// Resizing of image tensors through the tensor library's interpolation.
#pragma once

#include <cstdint>
#include <vector>

#include "image/resize_sizes.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto::ml_core {

// Brings the two spatial dimensions to `sizes` (height, width) with mode
// `mode` of ml_core::Interpolation. Antialiasing applies to bilinear and
// bicubic only; area resampling runs on the CPU. Mode 6 (the retired PIL
// bicubic) and numbers outside 0..6 are refused. The result keeps the
// input's order, colour format, value range and device.
KestoTensor resizeTensor(const KestoTensor& input, const std::vector<int64_t>& sizes, int mode, bool align_corners,
                         bool antialias);

// Resizes to trunc(height * factor) x trunc(width * factor), the products
// taken in single precision.
KestoTensor interpolateTensor(const KestoTensor& input, int mode, bool align_corners, bool antialias, float factor);

}  // namespace kesto::ml_core
