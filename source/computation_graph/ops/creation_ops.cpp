/*
 * Defines the constructors of the creation handles. Each constructor forwards its arguments to the
 * node class of the same name in namespace kesto through make<0>, and stores the result in the
 * inherited node pointer. None of them takes a graph input, so none goes through input_node. The
 * size vectors are moved into the node factory.
 */
#include "computation_graph/ops/creation_ops.h"

#include <utility>

#include "computation_graph/nodes/creation_nodes.h"
#include "logsink/logger.h"

namespace kesto::ops {

// The leading ::kesto:: is needed: inside kesto::ops the bare name FromNumberOp would resolve to
// this handle class, not to the node class of the same name.
FromNumberOp::FromNumberOp(double number, ml_core::DeviceEnum device) {
  node = ::kesto::FromNumberOp::make<0>(number, device);
}

ArangeOp::ArangeOp(int range_begin, int range_end, ml_core::DeviceEnum device, ml_core::DataTypeEnum data_type) {
  node = ::kesto::ArangeOp::make<0>(range_begin, range_end, device, data_type);
}

CheckerboardOp::CheckerboardOp(int width, int height, ml_core::DeviceEnum device, ml_core::DataTypeEnum data_type) {
  node = ::kesto::CheckerboardOp::make<0>(width, height, device, data_type);
}

ZerosOp::ZerosOp(std::vector<int64_t> sizes, ml_core::OrderEnum order, ml_core::DeviceEnum device,
                 ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format) {
  node = ::kesto::ZerosOp::make<0>(std::move(sizes), order, device, data_type, color_format);
}
// Defaulted in this file rather than in the header; the copy shares the node with the original.
ZerosOp::ZerosOp(const ZerosOp& other) = default;
ZerosOp::~ZerosOp() = default;

OnesOp::OnesOp(std::vector<int64_t> tensor, ml_core::OrderEnum tensor_order, ml_core::DeviceEnum device,
               ml_core::DataTypeEnum dtype, ml_core::ColorFormatEnum color_format) {
  node = ::kesto::OnesOp::make<0>(std::move(tensor), tensor_order, device, dtype, color_format);
}

RandOp::RandOp(std::vector<int64_t> sizes, ml_core::OrderEnum order, ml_core::DeviceEnum device,
               ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format, int seed) {
  node = ::kesto::RandOp::make<0>(std::move(sizes), order, device, data_type, color_format, seed);
}

}  // namespace kesto::ops
