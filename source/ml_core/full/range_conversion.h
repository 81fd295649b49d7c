// Channel counts and value-range conversion of tagged tensors: the tensor
// core's joins and matrix bridge need them as much as the image functions do.
#pragma once

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// The size of the dimension that the tensor's order names as its channels
// (1 for BHW). Orders without a channel dimension, and tensors of lower rank
// than their order needs, are refused.
int getNumberOfChannels(const KestoTensor& t);

// Maps the numbers from the tensor's value range to `target` through
// [0, 1] and retags it. An integer tensor mapped to a fractional range
// (ZERO_TO_ONE, MINUS_ONE_TO_ONE, MINUS_0_5_TO_0_5, IMAGENET) comes back as
// FLOAT_32; otherwise the element type is kept, integer types clamped to
// their range before the (truncating) conversion back.
KestoTensor convertValueRange(const KestoTensor& t, ValueRangeEnum target);

}  // namespace kesto::ml_core
