/*
 * Each value node describes its constant by writing one entry into element_options in
 * init_element_options, and reads no input or child description.
 */
#include "computation_graph/nodes/value_nodes.h"

#include "computation_graph/node_registry.h"
#include "logsink/logger.h"

namespace kesto {

void FromIntListOp::init_element_options() {
  // The list's values do not enter the description.
  element_options.mutable_int_list_entry();
}

void NoneOp::init_element_options() { element_options.mutable_none(); }

void FromIntOp::init_element_options() { element_options.set_integer_entry(val.value); }

void FromSimpleValueOp::init_element_options() {
  // Checked in the order bool, int, double, float, so the first set parameter wins; with none set,
  // nothing is written.
  if (value_bool.is_set) {
    element_options.set_bool_entry(value_bool.value);
  } else if (value_int.is_set) {
    element_options.set_integer_entry(value_int.value);
  } else if (value_double.is_set) {
    // A double is stored narrowed to float, so the description keeps only float precision.
    element_options.set_float_entry(static_cast<float>(value_double.value));
  } else if (value_float.is_set) {
    element_options.set_float_entry(value_float.value);
  }
}

void FromDeviceOp::init_element_options() {
  element_options.set_device(static_cast<basic_types::Device>(device.value));
}

void FromTextOp::init_element_options() {
  node_pattern::require_utf8("FromTextOp", "text", text.value);
  element_options.set_text(text.value);
}

}  // namespace kesto

KESTO_REGISTER_NODE(FromIntListOp);
KESTO_REGISTER_NODE(NoneOp);
KESTO_REGISTER_NODE(FromIntOp);
KESTO_REGISTER_NODE(FromSimpleValueOp);
KESTO_REGISTER_NODE(FromDeviceOp);
KESTO_REGISTER_NODE(FromTextOp);
