#include "computation_graph/nodes/unary_nodes.h"

#include "computation_graph/node_registry.h"
#include "logsink/logger.h"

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
