// The parameter messages of the node types (package model_graph_nodes).
#pragma once

#include "source/computation_graph/schema/full/generated/all_proto.pb.h"
