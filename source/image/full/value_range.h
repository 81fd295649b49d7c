// Channel counts and value-range conversion of image tensors.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/range_conversion.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// scalar - tensor, element by element.
at::Tensor scalarMinusTensor(const c10::Scalar& scalar, const at::Tensor& tensor);

// Logs the smallest and largest element at trace level.
void logMinMax(const KestoTensor& t);

}  // namespace kesto::ml_core
