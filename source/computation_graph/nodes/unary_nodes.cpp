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

// The comparison's 0 and 1 come back as FLOAT_32, of no colour format.
void describeComparison(BaseNodeOp& node) {
  node.update_element_options();
  if (!node.has_meta_tensor()) return;
  auto* meta = node.mutable_meta_tensor();
  meta->set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
  meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(ARBITRARY_CHANNELS));
}

}  // namespace

void SinOp::init_element_options() { describeFloating(*this); }
void OneMinusOp::init_element_options() { describeFloating(*this); }
void PowOp::init_element_options() { describeFloating(*this); }
void ClampOp::init_element_options() { describeFloating(*this); }
void FModOp::init_element_options() { describeFloating(*this); }

void LEOp::init_element_options() { describeComparison(*this); }
void GEOp::init_element_options() { describeComparison(*this); }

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
