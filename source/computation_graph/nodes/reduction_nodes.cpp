#include "computation_graph/nodes/reduction_nodes.h"

#include "computation_graph/node_registry.h"
#include "logsink/logger.h"

KESTO_REGISTER_NODE(MaxOp);
KESTO_REGISTER_NODE(MinOp);
KESTO_REGISTER_NODE(MeanOp);
KESTO_REGISTER_NODE(SumOp);
KESTO_REGISTER_NODE(NormOp);
KESTO_REGISTER_NODE(MaxInTensorsOp);
