// Dimension order conversion and tag-keeping indexing. Both only build views:
// the result shares its storage with the input.
#pragma once

#include <optional>
#include <vector>

#include <ATen/TensorIndexing.h>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// Rearranges `t` into `target` through the five-dimensional BTCHW. A target
// of UNKNOWN_ORDER (or the tensor's own order) returns it unchanged. A
// conversion that would have to drop a dimension whose size is not 1 is
// refused.
KestoTensor convertOrder(const KestoTensor& t, OrderEnum target);

// The tensor library's indexing; order and value range are kept, the colour
// format is replaced when one is given.
KestoTensor indexTensor(const KestoTensor& t, const std::vector<at::indexing::TensorIndex>& indices,
                        std::optional<ColorFormatEnum> color_format = std::nullopt);

}  // namespace kesto::ml_core
