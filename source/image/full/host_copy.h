// Conversions at the edges of a computation: a tensor brought into the exact
// form a host copies out, and linear remapping of model outputs.
#pragma once

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// Element type, colour format, order, value range and device as asked, in
// contiguous memory. Floats narrowed to an integer type are clamped to its
// range first (then truncated), so 1.02 x 255 becomes 255, not 4.
KestoTensor prepareForHostCopy(const KestoTensor& input, DataTypeEnum type, ColorFormatEnum color_format,
                               OrderEnum order, ValueRangeEnum norm, DeviceEnum device);

// toType, but a floating tensor narrowed to an integer type is clamped to that
// type's range first; the result is contiguous.
KestoTensor toTypeClamped(const KestoTensor& t, DataTypeEnum type);

// (x - a) / (b - a) * (d - c) + c, tags of x.
KestoTensor normPredOutput(const KestoTensor& x, const KestoTensor& a, const KestoTensor& b, const KestoTensor& c,
                           const KestoTensor& d);
// x remapped from its own smallest and largest element onto [0, 1].
KestoTensor normalizeMinMax(const KestoTensor& x);

}  // namespace kesto::ml_core
