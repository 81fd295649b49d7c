// Delays the evaluation and passes its input tensor on (libengine_full only;
// built by the node factory).
#pragma once

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

class SleepAndPassTensor final : public Node<SleepAndPassTensor, model_graph_nodes::SleepAndPassTensor> {
 public:
  Param<NodePtr> input;
  Param<int32_t> milliseconds;

  static constexpr auto params() { return param_list(&Self::input, &Self::milliseconds); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::milliseconds)); }
  // The input's description, so that nodes built on it can be described.
  KESTO_NODE_RUN;
};

}  // namespace kesto
