#include "computation_graph/nodes/unary_nodes.h"
#include "image/full/elementwise.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

using namespace ml_core;

namespace {

KestoTensor tensorOf(const NodePtr& node) { return node->get_value().get_tensor(); }

}  // namespace

NodeRunResult SinOp::run() { return {0, sinTensor(tensorOf(input.value))}; }
NodeRunResult AbsOp::run() { return {0, absTensor(tensorOf(input.value))}; }
NodeRunResult OneMinusOp::run() { return {0, oneMinus(tensorOf(input.value))}; }
NodeRunResult PowOp::run() { return {0, powTensor(tensorOf(input.value), exponent.value)}; }
NodeRunResult ClampOp::run() { return {0, clampTensor(tensorOf(input.value), min.value, max.value)}; }
NodeRunResult FModOp::run() { return {0, fmodScalar(tensorOf(input_0.value), mod.value)}; }
NodeRunResult LEOp::run() { return {0, toType(lessEqual(tensorOf(input.value), val.value), FLOAT_32)}; }
NodeRunResult GEOp::run() { return {0, toType(greaterEqual(tensorOf(input.value), val.value), FLOAT_32)}; }
NodeRunResult CloneOp::run() { return {0, cloneTensor(tensorOf(input.value))}; }
NodeRunResult ContiguousOp::run() { return {0, contiguousTensor(tensorOf(input.value))}; }

}  // namespace kesto
