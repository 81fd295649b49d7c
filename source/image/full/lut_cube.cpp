/*
 * Builds identity colour lookup grids as tensors, writes a table out as cube text, and gives the
 * grid colour of one point. identityLutCube fills an N x N x N x 3 float grid and permutes it to
 * BCHW. saveLutCube reads a table back in that N x N x N x 3 layout. lutCubeColor uses the same
 * spacing as identityLutCube, so a point it returns matches that entry of the identity table. Both
 * use gridStep and handle size 1 separately, since that step divides by zero.
 */
#include "image/full/lut_cube.h"

#include <fstream>
#include <locale>
#include <stdexcept>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "ml_core/full/type_mapping.h"

namespace kesto::ml_core {

namespace {

// Spacing between neighbouring grid values, e.g. size 5 gives 0.25; size 1 divides by zero, so
// every caller handles that size first.
float gridStep(int size) { return 1.0f / static_cast<float>(size - 1); }

// The same text goes to the log and into the exception, joined to the path by a space.
[[noreturn]] void refuseFile(const char* what, const std::string& path) {
  Logging::logger.log(Logging::err, "{} {}", what, path);
  throw std::runtime_error(std::string(what) + " " + path);
}

}  // namespace

KestoTensor identityLutCube(int size) {
  const int64_t n = size;
  at::Tensor points = at::empty({n, n, n, 3}, at::TensorOptions().dtype(at::kFloat));
  float* data = points.data_ptr<float>();
  // A one-point grid has no step, so its single entry is set to mid grey.
  if (size == 1) {
    data[0] = data[1] = data[2] = 0.5f;
  } else {
    const float s = gridStep(size);
    for (int64_t a = 0; a < n; ++a) {
      for (int64_t b = 0; b < n; ++b) {
        for (int64_t c = 0; c < n; ++c) {
          // Row-major offset of point (a, b, c) with three floats each, e.g. N = 2, (1, 0, 1)
          // gives ((1 * 2 + 0) * 2 + 1) * 3 = 15.
          float* point = data + ((a * n + b) * n + c) * 3;
          point[0] = static_cast<float>(a) * s;
          point[1] = static_cast<float>(b) * s;
          point[2] = static_cast<float>(c) * s;
        }
      }
    }
  }
  // Moves the channel axis to position 1 (batch a, channel, row b, column c); contiguous makes the
  // memory match the BCHW tag.
  return KestoTensor(points.permute({0, 3, 1, 2}).contiguous(), BCHW, RGB, UNKNOWN_VALUE_RANGE);
}

void saveLutCube(const std::string& path, const at::Tensor& table, int size) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) refuseFile("cannot open LUT file for writing:", path);
  // Numbers are written the same whatever locale the host process set.
  file.imbue(std::locale::classic());
  file << "TITLE \"Generated LUT\"\n";
  file << "LUT_3D_SIZE " << size << "\n";
  file << "DOMAIN_MIN 0.0 0.0 0.0\n";
  file << "DOMAIN_MAX 1.0 1.0 1.0\n";
  const int64_t n = size;
  // The view needs exactly N * N * N * 3 elements laid out so a view is possible; the later CPU
  // float contiguous copy makes the raw pointer walk below valid.
  const at::Tensor points = table.view({n, n, n, 3}).contiguous().to(at::kCPU).to(at::kFloat).contiguous();
  const float* v = points.data_ptr<float>();
  // Blue outermost and red innermost gives the red-fastest line order; the loop stops early once
  // the stream has failed.
  for (int64_t b = 0; b < n && file; ++b) {
    for (int64_t g = 0; g < n; ++g) {
      for (int64_t r = 0; r < n; ++r) {
        // The index is built with r first because r is the table's first axis, though it varies
        // fastest here.
        const float* point = v + ((r * n + g) * n + b) * 3;
        file << point[0] << ' ' << point[1] << ' ' << point[2] << '\n';
      }
    }
  }
  file.close();
  // close flushes the stream, so a failure during writing or flushing is seen here.
  if (!file) refuseFile("cannot write LUT file:", path);
  Logging::logger.log(Logging::err, "{}", path);
}

KestoTensor lutCubeColor(int size, int r, int g, int b, DeviceEnum device) {
  // One grid point holds the middle grey, as in the identity table.
  const float s = size == 1 ? 0.0f : gridStep(size);
  const float base = size == 1 ? 0.5f : 0.0f;
  // Grid index times step, e.g. size 5 and (4, 2, 0) gives (1.0, 0.5, 0.0); for size 1 the step is
  // 0, so any index gives 0.5.
  const at::Tensor colour = at::tensor({base + static_cast<float>(r) * s, base + static_cast<float>(g) * s,
                                        base + static_cast<float>(b) * s},
                                       at::TensorOptions().dtype(at::kFloat).device(toTorchDevice(device)));
  return KestoTensor(colour, C, RGB, UNKNOWN_VALUE_RANGE);
}

}  // namespace kesto::ml_core
