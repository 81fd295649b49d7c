/*
 * Runs the reduction nodes. Each run reads its inputs through input_tensor, hands them to one
 * tensor function and returns status 0 with the result, so any failure comes out as an exception
 * from those calls rather than as a status.
 */
#include "computation_graph/nodes/full/input_tensor.h"
#include "computation_graph/nodes/reduction_nodes.h"
#include "image/full/compositing.h"
#include "image/full/elementwise.h"
#include "logsink/logger.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

using namespace ml_core;

NodeRunResult MaxOp::run() { return {0, maxTensor(input_tensor(input.value))}; }
NodeRunResult MinOp::run() { return {0, minTensor(input_tensor(input.value))}; }
NodeRunResult MeanOp::run() { return {0, meanTensor(input_tensor(input.value))}; }
// The sizes and keepdim parameters are passed on unchanged.
NodeRunResult SumOp::run() { return {0, sumDims(input_tensor(input.value), sizes.value, keepdim.value)}; }
NodeRunResult NormOp::run() { return {0, normalizeByNorm(input_tensor(input.value))}; }
// Both inputs are read before the call; neither is checked for matching shapes here.
NodeRunResult MaxInTensorsOp::run() {
  return {0, maxOfTensors(input_tensor(input_0.value), input_tensor(input_1.value))};
}

}  // namespace kesto
