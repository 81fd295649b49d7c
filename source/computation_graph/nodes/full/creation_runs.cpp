/*
 * Runs of the tensor-creation nodes: none reads an input tensor, and each hands its parameters
 * straight to the matching tensor_creation helper and returns the new tensor at output index 0;
 * RandOp also passes its seed.
 */
#include "computation_graph/nodes/creation_nodes.h"
#include "image/full/tensor_creation.h"
#include "logsink/logger.h"

namespace kesto {

using namespace ml_core;

NodeRunResult ArangeOp::run() {
  return {0, arangeTensor(range_begin.value, range_end.value, device.value, data_type.value)};
}

NodeRunResult OnesOp::run() {
  return {0, onesTensor(tensor.value, tensor_order.value, device.value, dtype.value, color_format.value)};
}

NodeRunResult ZerosOp::run() {
  return {0, zerosTensor(sizes.value, order.value, device.value, data_type.value, color_format.value)};
}

NodeRunResult RandOp::run() {
  return {0, randTensor(sizes.value, order.value, device.value, data_type.value, color_format.value, seed.value)};
}

NodeRunResult CheckerboardOp::run() {
  return {0, checkerboardTensor(width.value, height.value, device.value, data_type.value)};
}

// The number becomes a scalar tensor on the chosen device.
NodeRunResult FromNumberOp::run() { return {0, scalarTensor(device.value, number.value)}; }

}  // namespace kesto
