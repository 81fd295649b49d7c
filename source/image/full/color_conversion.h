// Colour-format conversion of image tensors and the colour-space kernels
// behind it. The kernels work on the numbers as they are, whatever the value
// range tag says, and return the input's order and value range tag.
#pragma once

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/lab_norms.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// The default scale of normalised LAB: l_norm 100, l_cent 50, ab_norm 110.
LAB_NORMS defaultLabNorms();

// The alpha of a fully opaque pixel in a value range.
double opaqueValue(ValueRangeEnum range);

// Converts the channels from the tensor's colour format to `target` and
// retags it; order and value range stay the input's. ARBITRARY_CHANNELS or
// the same format returns the input unchanged (sharing its storage). Pairs
// without a conversion are refused.
KestoTensor convertColorFormat(const KestoTensor& input, ColorFormatEnum target,
                               LAB_NORMS lab_norms = defaultLabNorms());

KestoTensor rgbToYCbCr(const KestoTensor& input);
KestoTensor xyzToRgb(const KestoTensor& input);
KestoTensor labToXyz(const KestoTensor& input);
KestoTensor labToRgb(const KestoTensor& input, LAB_NORMS lab_norms);
KestoTensor rgbToXyz(const KestoTensor& input);
KestoTensor xyzToLab(const KestoTensor& input);
KestoTensor rgbToLab(const KestoTensor& input, LAB_NORMS lab_norms);

}  // namespace kesto::ml_core
