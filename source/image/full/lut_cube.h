// 3D colour lookup tables: the identity table as a batch of small RGB
// images, and the writer of a table as a cube LUT text file.
#pragma once

#include <string>

#include <ATen/core/Tensor.h>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// N x 3 x N x N, BCHW, RGB, UNKNOWN_VALUE_RANGE, FLOAT_32 on the CPU: batch
// r, row g, column b holds (r, g, b) * s with s = 1 / (N - 1) in single
// precision. Size 1 holds the one point (0.5, 0.5, 0.5).
KestoTensor identityLutCube(int size);

// Writes `table` (its elements in row-major order read as N x N x N x 3,
// [r][g][b][channel]) to `path` as a cube file, red changing fastest.
// Throws std::runtime_error naming the path when the file cannot be opened
// or written.
void saveLutCube(const std::string& path, const at::Tensor& table, int size);

// The identity colour of one grid point, order C, on `device`.
KestoTensor lutCubeColor(int size, int r, int g, int b, DeviceEnum device);

}  // namespace kesto::ml_core
