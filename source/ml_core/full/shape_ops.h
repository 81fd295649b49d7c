// Shape changes of tagged tensors: joining, padding, border extension,
// reshaping, repeating and mirroring. Each function leaves its input's
// elements alone and returns a new tensor with meaningful tags.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// Joins along `dimension` (counted in the first element's order). Every
// element is brought to `type` and `device`; later elements also to the first
// one's order and, when `align_value_ranges`, its value range. The result
// carries the first element's tags, its colour format replaced when given.
KestoTensor catTensors(const std::vector<KestoTensor>& tensors, int64_t dimension, DeviceEnum device,
                       DataTypeEnum type, std::optional<ColorFormatEnum> color_format, bool align_value_ranges);

// Pads in order BCHW with the tensor library's convention (the first pair
// pads the width, then height, channels, batch) and returns the input's order.
KestoTensor padTensor(const KestoTensor& t, std::vector<int64_t> amounts, PADDING_MODE mode);

// Mirrors the right and bottom borders outwards until height and width are
// multiples of `number`. A negative number adds nothing; 0 is refused.
KestoTensor makeDivisibleByNumber(const KestoTensor& t, int number);

KestoTensor permuteTensor(const KestoTensor& t, const std::vector<int64_t>& permutation, OrderEnum order);
// New sizes of the same elements: a view of the same storage when its layout
// allows one, otherwise a contiguous copy.
KestoTensor viewTensor(const KestoTensor& t, const std::vector<int64_t>& sizes, OrderEnum order,
                       ColorFormatEnum color_format);
KestoTensor repeatTensor(const KestoTensor& t, const std::vector<int64_t>& counts,
                         std::optional<ColorFormatEnum> color_format = std::nullopt);
KestoTensor flipLR(const KestoTensor& t);
KestoTensor flipUD(const KestoTensor& t);

// Border sides of the extension kernels.
enum BorderSide : int32_t { BORDER_LEFT = 0, BORDER_TOP = 1, BORDER_RIGHT = 2, BORDER_BOTTOM = 3 };

// Enlarge one side by `width` lines: copies of the edge line (repeat), or the
// outermost lines in reverse order, edge included (mirror). Other side codes
// return the input unchanged. A negative width, or (mirror) a width beyond the
// extended dimension, is refused with std::invalid_argument.
KestoTensor extendRepeat(const KestoTensor& t, int32_t direction, int32_t width);
KestoTensor extendMirror(const KestoTensor& t, int32_t direction, int32_t width);

}  // namespace kesto::ml_core
