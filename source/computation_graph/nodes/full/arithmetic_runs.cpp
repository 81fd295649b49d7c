/*
 * Runs of the arithmetic nodes. Each reads its first operand with input_tensor, combines it with
 * whichever second operand is set (a node's tensor or a number) and returns the result at output
 * index 0. A second operand given as a node is moved to the first operand's device before it is
 * added, subtracted or multiplied.
 */
#include <exception>

#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/full/input_tensor.h"
#include "logsink/logger.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

using ml_core::KestoTensor;

namespace {

// The second operand joins the first on its device.
KestoTensor onDeviceOf(const KestoTensor& first, const NodePtr& second) {
  return ml_core::toDevice(input_tensor(second), first.get_device());
}

}  // namespace

NodeRunResult AddOp::run() {
  const KestoTensor a = input_tensor(input.value);
  KestoTensor result;
  // The operands are checked in this order, so when several are set a node operand wins over a
  // float and a float over a double. With none of those set, the integer add_i is added as a
  // double and the sum is converted to INT_32.
  if (add_p.is_set) {
    result = a + onDeviceOf(a, add_p.value);
  } else if (add_f.is_set) {
    result = a + static_cast<double>(add_f.value);
  } else if (add_d.is_set) {
    result = a + add_d.value;
  } else {
    result = ml_core::toType(a + static_cast<double>(add_i.value), ml_core::INT_32);
  }
  if (norm.is_set) result.set_value_range(norm.value);
  return {0, result};
}

NodeRunResult SubOp::run() {
  const KestoTensor a = input_tensor(input.value);
  if (sub_p.is_set) return {0, a - onDeviceOf(a, sub_p.value)};
  if (sub_f.is_set) return {0, a - static_cast<double>(sub_f.value)};
  if (sub_d.is_set) return {0, a - sub_d.value};
  Logging::logger.log(Logging::err, "{}", "not implemented in div");
  throw std::exception();
}

NodeRunResult MulOp::run() {
  const KestoTensor first = input_tensor(a.value);
  if (b.is_set) return {0, first * onDeviceOf(first, b.value)};
  return {0, first * b_d.value};
}

NodeRunResult DivOp::run() {
  const KestoTensor a = input_tensor(input.value);
  if (divisor_p.is_set) return {0, a / input_tensor(divisor_p.value)};
  if (divisor_f.is_set) return {0, a / static_cast<double>(divisor_f.value)};
  return {0, a / divisor_d.value};
}

}  // namespace kesto
