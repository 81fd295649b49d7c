#include "computation_graph/nodes/arithmetic_nodes.h"

#include "computation_graph/node_registry.h"
#include "logsink/logger.h"

namespace kesto {

void AddOp::init_element_options() {
  init_element_options_default();
  if (norm.is_set) mutable_meta_tensor()->mutable_normalization()->set_norm(
      static_cast<basic_types::NormalizationEnumMessage>(norm.value));
}

}  // namespace kesto

KESTO_REGISTER_NODE(AddOp);
KESTO_REGISTER_NODE(SubOp);
KESTO_REGISTER_NODE(MulOp);
KESTO_REGISTER_NODE(DivOp);
