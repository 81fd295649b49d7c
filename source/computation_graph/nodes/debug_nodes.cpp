/*
 * Registers the three debug node classes for lookup by type name.
 */
#include "computation_graph/nodes/debug_nodes.h"

#include "computation_graph/node_registry.h"

KESTO_REGISTER_NODE(DebugValueOp);
KESTO_REGISTER_NODE(DebugImageOp);
KESTO_REGISTER_NODE(CrashOp);
