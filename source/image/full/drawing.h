// Drawing into images: soft point marks (tensor operations), boxes and text
// (through OpenCV matrices).
#pragma once

#include <string>

#include "ml_core/full/kesto_tensor.h"

namespace kesto::ml_core {

// Adds a soft mark per point (column 0 x in 0..max_w, column 1 y in
// 0..max_h) to channels 0 and 1 of a BCHW or CHW image: the points are
// splatted on a canvas `downscale` times smaller and enlarged bicubically.
// A downscale below 1 or a zero max_w or max_h is refused.
KestoTensor drawPoints(const KestoTensor& image, const KestoTensor& points, int max_w, int max_h, int downscale);

// Boxes given as rows (x1, y1, x2, y2, ...) drawn into a copy of an RGB or
// ARGB image in the colour (r, g, b) on the 0..255 scale. The result is BCHW
// on the CPU with the image's element type and value range.
KestoTensor drawRectangles(const KestoTensor& image, const KestoTensor& boxes, int r, int g, int b, int thickness);

// One line of white text with its baseline at (100, 100) in a new black
// [1, 3, height, width] KESTO_BYTE RGB image in ZERO_TO_255.
KestoTensor writeText(const std::string& text, int width, int height);

}  // namespace kesto::ml_core
