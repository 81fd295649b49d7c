#include "computation_graph/nodes/unary_nodes.h"

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "logsink/logger.h"

namespace kesto {

using namespace ml_core;

namespace {

// The input's description in the element type of a floating-point function
// of it (or of it with a floating-point number).
void describeFloating(BaseNodeOp& node) {
  node.update_element_options();
  description_rules::describeElementwise(node, nullptr, false);
}

}  // namespace

void SinOp::init_element_options() { describeFloating(*this); }
void OneMinusOp::init_element_options() { describeFloating(*this); }
void PowOp::init_element_options() { describeFloating(*this); }
void ClampOp::init_element_options() { describeFloating(*this); }
void FModOp::init_element_options() { describeFloating(*this); }

// The comparison's 0 and 1 come back as FLOAT_32.
void LEOp::init_element_options() {
  update_element_options();
  if (has_meta_tensor()) mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
}
void GEOp::init_element_options() {
  update_element_options();
  if (has_meta_tensor()) mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
}

}  // namespace kesto

KESTO_REGISTER_NODE(SinOp);
KESTO_REGISTER_NODE(AbsOp);
KESTO_REGISTER_NODE(OneMinusOp);
KESTO_REGISTER_NODE(PowOp);
KESTO_REGISTER_NODE(ClampOp);
KESTO_REGISTER_NODE(FModOp);
KESTO_REGISTER_NODE(LEOp);
KESTO_REGISTER_NODE(GEOp);
KESTO_REGISTER_NODE(CloneOp);
KESTO_REGISTER_NODE(ContiguousOp);
