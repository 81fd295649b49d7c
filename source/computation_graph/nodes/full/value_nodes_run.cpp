#include "computation_graph/nodes/value_nodes.h"
#include "text/banned_words.h"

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

// The stored text (and so the hash and the message) stays unfiltered; only
// the value that flows on is cleaned.
NodeRunResult FromTextOp::run() { return {0, ml_core::KestoIValue(filter_banned_words(text.value))}; }

}  // namespace kesto
