/*
 * Each constructor builds one value node from its argument and stores it as the handle's node.
 * Bool and float both go through the same simple-value node class and differ only in its template
 * argument.
 */
#include "computation_graph/ops/value_ops.h"

#include "computation_graph/nodes/value_nodes.h"

namespace kesto::ops {

NoneOp::NoneOp() { node = ::kesto::NoneOp::make<0>(); }
FromIntOp::FromIntOp(int val) { node = ::kesto::FromIntOp::make<0>(val); }
FromBoolOp::FromBoolOp(bool value_bool) { node = ::kesto::FromSimpleValueOp::make<0>(value_bool); }
FromFloatOp::FromFloatOp(float value_float) { node = ::kesto::FromSimpleValueOp::make<2>(value_float); }
FromIntListOp::FromIntListOp(std::vector<int64_t> int_list) {
  node = ::kesto::FromIntListOp::make<0>(std::move(int_list));
}
FromTextOp::FromTextOp(std::string text) { node = ::kesto::FromTextOp::make<0>(std::move(text)); }

}  // namespace kesto::ops
