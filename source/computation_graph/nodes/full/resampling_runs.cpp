/*
 * Runs the resampling and normalisation nodes. Each run reads its input through input_tensor,
 * applies one resize or value mapping and returns status 0 with the result. Any failure surfaces
 * as an exception from those calls.
 */
#include "computation_graph/nodes/full/input_tensor.h"
#include "computation_graph/nodes/resampling_nodes.h"
#include "image/full/resize.h"
#include "logsink/logger.h"
#include "ml_core/full/imagenet.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

using namespace ml_core;

// fac is narrowed to float for the call.
NodeRunResult InterpolateOp::run() {
  return {0, interpolateTensor(input_tensor(input.value), interpolation.value, align_corners.value, antialias.value,
                               static_cast<float>(fac.value))};
}

NodeRunResult Interpolate2DOp::run() {
  return {0, resizeTensor(input_tensor(input.value), {int64_t{height.value}, int64_t{width.value}},
                          interpolation.value, align_corners.value, antialias.value)};
}

// The mapping is done with the tensor's own arithmetic, so 0 becomes -1, 0.5 becomes 0 and 1
// becomes 1.
NodeRunResult NormalizeMinusOneOneOp::run() { return {0, input_tensor(input.value) * 2.0 - 1.0}; }

NodeRunResult NormalizeImagenetOp::run() {
  Logging::logger.log(Logging::info, "imagenet");
  return {0, toImagenetNormalization(input_tensor(input.value))};
}

NodeRunResult UnpremulOp::run() { return {0, unpremultiply(input_tensor(input.value))}; }

}  // namespace kesto
