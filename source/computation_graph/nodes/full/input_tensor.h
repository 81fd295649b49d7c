// The tensor value of an evaluated input node.
#pragma once

#include "computation_graph/graph_node.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

// Fails as get_value does for an input without a value, and with
// std::bad_variant_access for a value that is not a tensor.
inline ml_core::KestoTensor input_tensor(const NodePtr& node) { return node->get_value().get_tensor(); }

}  // namespace kesto
