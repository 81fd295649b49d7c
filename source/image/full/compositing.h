// Element-wise joins of two tagged tensors, grid sampling, and two small
// utilities of the same module.
#pragma once

#include <vector>

#include <ATen/core/Tensor.h>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/kesto_hash.h"

namespace kesto::ml_core {

// first + second with the library's broadcasting; the tags of `first`.
KestoTensor sumTensors(const KestoTensor& first, const KestoTensor& second);
// Element-wise maximum; the tags of `first`, neither operand moved.
KestoTensor maxOfTensors(const KestoTensor& first, const KestoTensor& second);

// Bilinear sampling of a BCHW image at a grid's normalised positions (zeros
// outside, align-corners off), done on the CPU in 32-bit float. A grid tagged
// CHW (two planes) is brought to BHWC first; any other grid must already be
// batch x height x width x 2. The result has the image's tags, element type
// and device.
KestoTensor gridSample(KestoTensor image, KestoTensor grid);

// |first - second| <= tolerance everywhere; NaN never counts as close.
bool tensorsAllClose(const at::Tensor& first, const at::Tensor& second, double tolerance);

// The values' bytes, in memory order, mixed into an all-zero hash.
KestoHash hashFloatVector(const std::vector<float>& values);

}  // namespace kesto::ml_core
