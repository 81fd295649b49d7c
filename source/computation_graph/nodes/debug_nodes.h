// Nodes that observe or disturb an evaluation: print or show the input
// tensor (and pass it on), or end the process.
#pragma once

#include <string>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

// Setting that lets CrashOp end the process ("1"); off by default, so a graph
// received from elsewhere cannot end the worker.
constexpr const char* kAllowCrashNodeVariable = "KESTO_ALLOW_CRASH_NODE";

// Logs the label at level 4, prints the tensor to standard output, passes it on.
class DebugValueOp final : public Node<DebugValueOp, model_graph_nodes::DebugValueOp> {
 public:
  Param<NodePtr> op;
  Param<std::string> string;

  static constexpr auto params() { return param_list(&Self::op, &Self::string); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::op, &Self::string)); }
  KESTO_NODE_RUN;
};

// Shows the tensor's images through the debug display hook (titled by the
// label) and passes the tensor on. The default hook only logs; an image that
// cannot be converted or shown is logged and skipped.
class DebugImageOp final : public Node<DebugImageOp, model_graph_nodes::DebugImageOp> {
 public:
  Param<NodePtr> op;
  Param<std::string> string;

  static constexpr auto params() { return param_list(&Self::op, &Self::string); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::op, &Self::string)); }
  KESTO_NODE_RUN;
};

// Ends the process with exit status 1 when KESTO_ALLOW_CRASH_NODE is "1";
// otherwise its run fails with std::runtime_error.
class CrashOp final : public Node<CrashOp, model_graph_nodes::CrashOp> {
 public:
  Param<NodePtr> op;

  static constexpr auto params() { return param_list(&Self::op); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::op)); }
  KESTO_NODE_RUN;
};

}  // namespace kesto
