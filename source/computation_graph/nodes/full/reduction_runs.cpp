#include "computation_graph/nodes/reduction_nodes.h"
#include "image/full/compositing.h"
#include "image/full/elementwise.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

using namespace ml_core;

namespace {

KestoTensor tensorOf(const NodePtr& node) { return node->get_value().get_tensor(); }

}  // namespace

NodeRunResult MaxOp::run() { return {0, maxTensor(tensorOf(input.value))}; }
NodeRunResult MinOp::run() { return {0, minTensor(tensorOf(input.value))}; }
NodeRunResult MeanOp::run() { return {0, meanTensor(tensorOf(input.value))}; }
NodeRunResult SumOp::run() { return {0, sumDims(tensorOf(input.value), sizes.value, keepdim.value)}; }
NodeRunResult NormOp::run() { return {0, normalizeByNorm(tensorOf(input.value))}; }
NodeRunResult MaxInTensorsOp::run() {
  return {0, maxOfTensors(tensorOf(input_0.value), tensorOf(input_1.value))};
}

}  // namespace kesto
