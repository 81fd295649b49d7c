// Creation nodes: sources without inputs that make a new tensor on every run.
#pragma once

#include <cstdint>
#include <vector>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/tags.h"

namespace kesto {

// Described as a {1, range_end - range_begin} BC tensor. The difference is taken in 64 bits, so
// int32 extremes cannot overflow it; for example, begin 3 and end 7 give {1, 4}, and end below
// begin is refused.
class ArangeOp final : public Node<ArangeOp, model_graph_nodes::ArangeOp> {
 public:
  Param<int32_t> range_begin;
  Param<int32_t> range_end;
  // The description does not read device; creation descriptions name the CPU.
  Param<ml_core::DeviceEnum> device;
  Param<ml_core::DataTypeEnum> data_type;

  static constexpr auto params() { return param_list(&Self::range_begin, &Self::range_end, &Self::device, &Self::data_type); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::range_begin, &Self::range_end, &Self::device, &Self::data_type)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// tensor holds the sizes. Each size must be non-negative and the element and byte counts must fit
// 64 bits, or building throws std::invalid_argument.
class OnesOp final : public Node<OnesOp, model_graph_nodes::OnesOp> {
 public:
  Param<std::vector<int64_t>> tensor;
  Param<ml_core::OrderEnum> tensor_order;
  Param<ml_core::DeviceEnum> device;
  // Also sets the byte width for the overflow check: 1, 2 or 4 for the listed types, otherwise 8.
  Param<ml_core::DataTypeEnum> dtype;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() {
    return param_list(&Self::tensor, &Self::tensor_order, &Self::device, &Self::dtype, &Self::color_format);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::tensor, &Self::tensor_order, &Self::device, &Self::dtype, &Self::color_format));
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Same rules as OnesOp under other field names; both are described with the ZERO_TO_ONE range.
class ZerosOp final : public Node<ZerosOp, model_graph_nodes::ZerosOp> {
 public:
  Param<std::vector<int64_t>> sizes;
  Param<ml_core::OrderEnum> order;
  Param<ml_core::DeviceEnum> device;
  Param<ml_core::DataTypeEnum> data_type;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() {
    return param_list(&Self::sizes, &Self::order, &Self::device, &Self::data_type, &Self::color_format);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::sizes, &Self::order, &Self::device, &Self::data_type, &Self::color_format));
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// The seed is part of the hash: equal seeds give equal values.
class RandOp final : public Node<RandOp, model_graph_nodes::RandOp> {
 public:
  Param<std::vector<int64_t>> sizes;
  Param<ml_core::OrderEnum> order;
  Param<ml_core::DeviceEnum> device;
  Param<ml_core::DataTypeEnum> data_type;
  Param<ml_core::ColorFormatEnum> color_format;
  // The last argument of the only constructor; the description does not use it.
  Param<int32_t> seed;

  static constexpr auto params() {
    return param_list(&Self::sizes, &Self::order, &Self::device, &Self::data_type, &Self::color_format, &Self::seed);
  }
  static constexpr auto ctors() {
    return ctor_list(
        takes(&Self::sizes, &Self::order, &Self::device, &Self::data_type, &Self::color_format, &Self::seed));
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Always described as {1, 4, height, width} BCHW ARGB; width 640 and height 480 give {1, 4, 480,
// 640}. A negative width or height is refused.
class CheckerboardOp final : public Node<CheckerboardOp, model_graph_nodes::CheckerboardOp> {
 public:
  Param<int32_t> width;
  Param<int32_t> height;
  Param<ml_core::DeviceEnum> device;
  Param<ml_core::DataTypeEnum> data_type;

  static constexpr auto params() { return param_list(&Self::width, &Self::height, &Self::device, &Self::data_type); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::width, &Self::height, &Self::device, &Self::data_type)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Described as a one-element C tensor of FLOAT_32 whatever number holds, so no size check is
// needed.
class FromNumberOp final : public Node<FromNumberOp, model_graph_nodes::FromNumberOp> {
 public:
  Param<double> number;
  Param<ml_core::DeviceEnum> device;

  static constexpr auto params() { return param_list(&Self::number, &Self::device); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::number, &Self::device)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
