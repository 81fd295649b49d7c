#include "computation_graph/nodes/value_nodes.h"

namespace kesto {

NodeRunResult FromIntListOp::run() { return {0, ml_core::KestoIValue(int_list.value)}; }

NodeRunResult NoneOp::run() { return {0, ml_core::KestoIValue()}; }

NodeRunResult FromIntOp::run() { return {0, ml_core::KestoIValue(static_cast<int>(val.value))}; }

NodeRunResult FromSimpleValueOp::run() {
  if (value_bool.is_set) return {0, ml_core::KestoIValue(value_bool.value)};
  if (value_int.is_set) return {0, ml_core::KestoIValue(static_cast<int>(value_int.value))};
  if (value_double.is_set) return {0, ml_core::KestoIValue(value_double.value)};
  return {0, ml_core::KestoIValue(static_cast<double>(value_float.value))};
}

NodeRunResult FromDeviceOp::run() { return {0, ml_core::KestoIValue(static_cast<basic_types::Device>(device.value))}; }

NodeRunResult FromTextOp::run() {
  // The banned-phrase filter applies here once the prompt filter is built.
  return {0, ml_core::KestoIValue(text.value)};
}

}  // namespace kesto
