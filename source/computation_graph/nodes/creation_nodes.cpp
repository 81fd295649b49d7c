#include "computation_graph/nodes/creation_nodes.h"

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "logsink/logger.h"

namespace kesto {

using namespace ml_core;

// The descriptions announce FLOAT_32 on the CPU whatever the type and device
// parameters say; only ZerosOp follows its type and colour parameters.

void ArangeOp::init_element_options() {
  const int64_t length = int64_t{range_end.value} - int64_t{range_begin.value};
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor({1, length}, BC, FLOAT_32, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
}

void OnesOp::init_element_options() {
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(tensor.value, tensor_order.value, FLOAT_32, ARBITRARY_CHANNELS, ZERO_TO_ONE);
}

void ZerosOp::init_element_options() {
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(sizes.value, order.value, data_type.value, color_format.value, ZERO_TO_ONE);
}

void RandOp::init_element_options() {
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(sizes.value, order.value, FLOAT_32, ARBITRARY_CHANNELS, ZERO_TO_ONE);
}

void CheckerboardOp::init_element_options() {
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor({1, 4, height.value, width.value}, BCHW, FLOAT_32, ARBITRARY_CHANNELS, ZERO_TO_ONE);
}

void FromNumberOp::init_element_options() {
  *element_options.mutable_meta_tensor() = *make_meta_tensor({1}, C, FLOAT_32, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
}

}  // namespace kesto

KESTO_REGISTER_NODE(ArangeOp);
KESTO_REGISTER_NODE(OnesOp);
KESTO_REGISTER_NODE(ZerosOp);
KESTO_REGISTER_NODE(RandOp);
KESTO_REGISTER_NODE(CheckerboardOp);
KESTO_REGISTER_NODE(FromNumberOp);
