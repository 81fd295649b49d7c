// Nodes that change one property of a tensor (order, element type, device,
// value range, colour format), and the host-copy preparation that brings a
// tensor into the exact form a host copies out.
#pragma once

#include "computation_graph/node_member_wire.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/lab_norms.h"
#include "ml_core/tags.h"

namespace kesto {

class EnsureOrderOp final : public Node<EnsureOrderOp, model_graph_nodes::EnsureOrderOp> {
 public:
  Param<NodePtr> input;
  Param<ml_core::OrderEnum> order;

  static constexpr auto params() { return param_list(&Self::input, &Self::order); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::order)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

class ToTypeOp final : public Node<ToTypeOp, model_graph_nodes::ToTypeOp> {
 public:
  Param<NodePtr> input;
  Param<ml_core::DataTypeEnum> data_type;

  static constexpr auto params() { return param_list(&Self::input, &Self::data_type); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::data_type)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// CPU, CUDA and DML all mean the CPU here; the description names the device
// asked for.
class ToDeviceOp final : public Node<ToDeviceOp, model_graph_nodes::ToDeviceOp> {
 public:
  Param<NodePtr> input;
  Param<ml_core::DeviceEnum> device;

  static constexpr auto params() { return param_list(&Self::input, &Self::device); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::device)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

class ToValueRangeOp final : public Node<ToValueRangeOp, model_graph_nodes::ToValueRangeOp> {
 public:
  Param<NodePtr> input;
  Param<ml_core::ValueRangeEnum> range;

  static constexpr auto params() { return param_list(&Self::input, &Self::range); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::range)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Without LAB norms (constructor 0) the run uses 100, 50, 110.
class ToColorOp final : public Node<ToColorOp, model_graph_nodes::ToColorOp> {
 public:
  Param<NodePtr> input;
  Param<ml_core::ColorFormatEnum> color_format;
  Param<ml_core::LAB_NORMS> lab_norms;

  static constexpr auto params() { return param_list(&Self::input, &Self::color_format, &Self::lab_norms); }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::color_format),                    // 0
                     takes(&Self::input, &Self::color_format, &Self::lab_norms));  // 1
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Element type, colour format, order, value range and device as a host wants
// them, contiguous; usually the root of a graph evaluated into host memory.
class PrepareForHostCopyOP final : public Node<PrepareForHostCopyOP, model_graph_nodes::PrepareForHostCopyOP> {
 public:
  Param<NodePtr> input;
  Param<ml_core::DataTypeEnum> data_type;
  Param<ml_core::ColorFormatEnum> color_format;
  Param<ml_core::OrderEnum> tensor_order;
  Param<ml_core::ValueRangeEnum> norm;
  Param<ml_core::DeviceEnum> device;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::data_type, &Self::color_format, &Self::tensor_order, &Self::norm,
                      &Self::device);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::data_type, &Self::color_format, &Self::tensor_order, &Self::norm,
                           &Self::device));
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
