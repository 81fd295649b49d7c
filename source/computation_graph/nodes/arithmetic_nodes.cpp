/*
 * Sets the output description of the four element-wise arithmetic nodes, then registers each class
 * at static initialisation. Each method first calls init_element_options_default. It then passes
 * the tensor operand to describeElementwise, or null when the operand is a number, and that call
 * sets the promoted type and broadcast sizes.
 */
#include "computation_graph/nodes/arithmetic_nodes.h"

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "logsink/logger.h"

namespace kesto {

using namespace ml_core;

void AddOp::init_element_options() {
  init_element_options_default();
  if (add_i.is_set) {
    // The run adds the integer and returns INT_32.
    if (has_meta_tensor()) mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(INT_32));
  } else {
    // With add_p unset, a float or double addend is described like a floating-point number, so an
    // INT_32 input gives FLOAT_32.
    description_rules::describeElementwise(*this, add_p.is_set ? add_p.value : nullptr, false);
  }
  // Only constructor 4 sets norm; the range is relabelled after the type rule has run.
  if (norm.is_set) mutable_meta_tensor()->mutable_normalization()->set_norm(
      static_cast<basic_types::NormalizationEnumMessage>(norm.value));
}

void SubOp::init_element_options() {
  init_element_options_default();
  // The integer form is refused when it runs.
  if (!sub_i.is_set) description_rules::describeElementwise(*this, sub_p.is_set ? sub_p.value : nullptr, false);
}

void MulOp::init_element_options() {
  init_element_options_default();
  description_rules::describeElementwise(*this, b.is_set ? b.value : nullptr, false);
}

void DivOp::init_element_options() {
  init_element_options_default();
  // True division: an INT_32 dividend with an INT_32 divisor is described as FLOAT_32.
  description_rules::describeElementwise(*this, divisor_p.is_set ? divisor_p.value : nullptr, true);
}

}  // namespace kesto

KESTO_REGISTER_NODE(AddOp);
KESTO_REGISTER_NODE(SubOp);
KESTO_REGISTER_NODE(MulOp);
KESTO_REGISTER_NODE(DivOp);
