// Whole-pixel shifts of images (jitter and its inverse) and operations on
// lists of 2-D points: dropping pairs near the border and Delaunay
// triangulation.
#pragma once

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// Pads `rand_0` columns on the left, `max_extension - rand_0` on the right,
// `rand_1` rows on top and the rest at the bottom. With `keep_size` the image
// is first shrunk by `max_extension` in both dimensions so the result keeps
// its size. Offsets outside 0..max_extension are refused, and with
// `keep_size` an extension not smaller than the height and width.
KestoTensor jitterTensor(const KestoTensor& image, int rand_0, int rand_1, int max_extension, PADDING_MODE mode,
                         bool keep_size, Interpolation interpolation);

// Crops the margin jitterTensor added; the result keeps the input's order.
// Needs 0 <= rand_0, rand_1 <= max_extension < height, width.
KestoTensor dejitterTensor(const KestoTensor& image, int rand_0, int rand_1, int max_extension);

// The pairs (first[i], second[i]) of which neither point lies within
// `border` of the edges, as a 2 x M x 2 tensor (HWC, ARBITRARY_CHANNELS,
// UNKNOWN_VALUE_RANGE).
KestoTensor removeBorderPoints(const KestoTensor& first, const KestoTensor& second, int max_w, int max_h,
                               int border);

// Delaunay triangles of an N x 2 point list (N >= 3) as T x 3 INT_32 point
// indices (BC, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE) on the input's device.
KestoTensor triangulatePoints(const KestoTensor& points);

}  // namespace kesto::ml_core
