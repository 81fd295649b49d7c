#include "computation_graph/nodes/creation_nodes.h"

#include <stdexcept>
#include <string>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "logsink/logger.h"

namespace kesto {

using namespace ml_core;

namespace {

// Sizes a new tensor can be made with: none negative, and neither the element
// count nor the byte count beyond 64 bits. Refused naming the parameter.
void checkCreationSizes(const std::vector<int64_t>& sizes, DataTypeEnum type, const std::string& parameter) {
  for (const int64_t size : sizes) {
    if (size < 0) {
      Logging::logger.log(Logging::err, "{}: size {} is negative", parameter, size);
      throw std::invalid_argument(parameter + ": size " + std::to_string(size) + " is negative");
    }
  }
  // An unknown type is refused when the node runs; count it at the widest.
  int64_t bytes = 8;
  if (type == KESTO_BYTE || type == KESTO_BOOL) bytes = 1;
  if (type == SHORT || type == FLOAT_16) bytes = 2;
  if (type == INT_32 || type == FLOAT_32) bytes = 4;
  description_rules::checkedElementCount(sizes, bytes, parameter);
}

}  // namespace

// The descriptions follow what the runs make: the type and colour-format
// parameters; the device is described as the CPU.

void ArangeOp::init_element_options() {
  const int64_t length = int64_t{range_end.value} - int64_t{range_begin.value};
  if (length < 0) {
    Logging::logger.log(Logging::err, "ArangeOp: range_end {} lies below range_begin {}", range_end.value,
                        range_begin.value);
    throw std::invalid_argument("ArangeOp: range_end lies below range_begin");
  }
  checkCreationSizes({1, length}, data_type.value, "ArangeOp range_begin..range_end");
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor({1, length}, BC, data_type.value, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
}

void OnesOp::init_element_options() {
  checkCreationSizes(tensor.value, dtype.value, "OnesOp tensor");
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(tensor.value, tensor_order.value, dtype.value, color_format.value, ZERO_TO_ONE);
}

void ZerosOp::init_element_options() {
  checkCreationSizes(sizes.value, data_type.value, "ZerosOp sizes");
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(sizes.value, order.value, data_type.value, color_format.value, ZERO_TO_ONE);
}

void RandOp::init_element_options() {
  checkCreationSizes(sizes.value, data_type.value, "RandOp sizes");
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(sizes.value, order.value, data_type.value, color_format.value, ZERO_TO_ONE);
}

void CheckerboardOp::init_element_options() {
  checkCreationSizes({1, 4, height.value, width.value}, data_type.value, "CheckerboardOp width and height");
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor({1, 4, height.value, width.value}, BCHW, data_type.value, ARGB, ZERO_TO_ONE);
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
