/*
 * Runs the elementwise unary nodes. Each run reads its input through input_tensor, applies one
 * elementwise function with the node's scalar parameters and returns status 0 with the result. Any
 * failure surfaces as an exception from those calls.
 */
#include "computation_graph/nodes/full/input_tensor.h"
#include "computation_graph/nodes/unary_nodes.h"
#include "image/full/elementwise.h"
#include "logsink/logger.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

using namespace ml_core;

NodeRunResult SinOp::run() { return {0, sinTensor(input_tensor(input.value))}; }
NodeRunResult AbsOp::run() { return {0, absTensor(input_tensor(input.value))}; }
NodeRunResult OneMinusOp::run() { return {0, oneMinus(input_tensor(input.value))}; }
NodeRunResult PowOp::run() { return {0, powTensor(input_tensor(input.value), exponent.value)}; }
NodeRunResult ClampOp::run() { return {0, clampTensor(input_tensor(input.value), min.value, max.value)}; }
NodeRunResult FModOp::run() { return {0, fmodScalar(input_tensor(input_0.value), mod.value)}; }
// The comparison result is turned into FLOAT_32, so later nodes get numbers rather than the
// comparison's own type; GEOp below does the same.
NodeRunResult LEOp::run() { return {0, toType(lessEqual(input_tensor(input.value), val.value), FLOAT_32)}; }
NodeRunResult GEOp::run() { return {0, toType(greaterEqual(input_tensor(input.value), val.value), FLOAT_32)}; }
NodeRunResult CloneOp::run() { return {0, cloneTensor(input_tensor(input.value))}; }
NodeRunResult ContiguousOp::run() { return {0, contiguousTensor(input_tensor(input.value))}; }

}  // namespace kesto
