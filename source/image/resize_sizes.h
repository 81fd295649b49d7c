// The sizes a scale-factor resize produces; shared so that node
// descriptions announce exactly what the resize will make.
#pragma once

#include <cstdint>
#include <vector>

namespace kesto::ml_core {

// {trunc(height * factor), trunc(width * factor)}, the products taken in
// single precision.
std::vector<int64_t> scaledSizes(int64_t height, int64_t width, float factor);

}  // namespace kesto::ml_core
