/*
 * Derives the output sizes of a scale-factor resize.
 */
#include "image/resize_sizes.h"

namespace kesto::ml_core {

std::vector<int64_t> scaledSizes(int64_t height, int64_t width, float factor) {
  const float h = static_cast<float>(height) * factor;
  const float w = static_cast<float>(width) * factor;
  // The casts truncate toward zero, e.g. 3 * 0.5 = 1.5 becomes 1.
  return {static_cast<int64_t>(h), static_cast<int64_t>(w)};
}

}  // namespace kesto::ml_core
