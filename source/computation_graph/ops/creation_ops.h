// Graph-building classes of the creation nodes and of the number source.
#pragma once

#include <cstdint>
#include <vector>

#include "computation_graph/ops/base_op.h"
#include "ml_core/tags.h"

namespace kesto::ops {

// The number becomes a node on the given device, so it can feed any constructor that takes a
// BaseOp handle.
class FromNumberOp : public BaseOp {
 public:
  FromNumberOp(double number, ml_core::DeviceEnum device);
};

class ArangeOp : public BaseOp {
 public:
  ArangeOp(int range_begin, int range_end, ml_core::DeviceEnum device, ml_core::DataTypeEnum data_type);
};

class CheckerboardOp : public BaseOp {
 public:
  CheckerboardOp(int width, int height, ml_core::DeviceEnum device, ml_core::DataTypeEnum data_type);
};

// Copy and destructor are declared here and defaulted out of line in creation_ops.cpp; a copy
// shares the node.
class ZerosOp : public BaseOp {
 public:
  ZerosOp(std::vector<int64_t> sizes, ml_core::OrderEnum order, ml_core::DeviceEnum device,
          ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format);
  ZerosOp(const ZerosOp& other);
  ~ZerosOp();
};

// Takes the same kinds of argument, in the same order, as ZerosOp.
class OnesOp : public BaseOp {
 public:
  OnesOp(std::vector<int64_t> tensor, ml_core::OrderEnum tensor_order, ml_core::DeviceEnum device,
         ml_core::DataTypeEnum dtype, ml_core::ColorFormatEnum color_format);
};

// Adds an int seed after the arguments that ZerosOp takes.
class RandOp : public BaseOp {
 public:
  RandOp(std::vector<int64_t> sizes, ml_core::OrderEnum order, ml_core::DeviceEnum device,
         ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format, int seed);
};

}  // namespace kesto::ops
