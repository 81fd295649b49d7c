// Element-wise arithmetic between a tensor and a second tensor or a number
// fixed when the graph is built. The constructor indexes cross the wire.
#pragma once

#include <cstdint>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/tags.h"

namespace kesto {

// The constructor index picks the addend: a tensor node (add_p), a float, a double or an int32.
// norm appears only with the double.
class AddOp final : public Node<AddOp, model_graph_nodes::AddOp> {
 public:
  Param<NodePtr> input;
  Param<NodePtr> add_p;
  Param<float> add_f;
  Param<double> add_d;
  Param<int32_t> add_i;
  Param<ml_core::ValueRangeEnum> norm;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::add_p, &Self::add_f, &Self::add_d, &Self::add_i, &Self::norm);
  }
  // The position in ctor_list is the index that crosses the wire, so reordering these entries
  // changes what a stored index builds. New forms belong at the end.
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::add_p),                // 0
                     takes(&Self::input, &Self::add_f),                // 1
                     takes(&Self::input, &Self::add_d),                // 2
                     takes(&Self::input, &Self::add_i),                // 3: result is INT_32
                     takes(&Self::input, &Self::add_d, &Self::norm));  // 4: relabels the value range
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// SubOp has AddOp's four addend forms, renamed, without the norm form.
class SubOp final : public Node<SubOp, model_graph_nodes::SubOp> {
 public:
  Param<NodePtr> input;
  Param<NodePtr> sub_p;
  Param<float> sub_f;
  Param<double> sub_d;
  Param<int32_t> sub_i;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::sub_p, &Self::sub_f, &Self::sub_d, &Self::sub_i);
  }
  // Index 3 still builds a node; only its run is refused.
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::sub_p),   // 0
                     takes(&Self::input, &Self::sub_f),   // 1
                     takes(&Self::input, &Self::sub_d),   // 2
                     takes(&Self::input, &Self::sub_i));  // 3: builds, but its run is refused
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// The operands are named a and b; the second is a tensor node or a double, with no float or int32
// form.
class MulOp final : public Node<MulOp, model_graph_nodes::MulOp> {
 public:
  Param<NodePtr> a;
  Param<NodePtr> b;
  Param<double> b_d;

  static constexpr auto params() { return param_list(&Self::a, &Self::b, &Self::b_d); }
  // With index 1, b stays unset, so init_element_options describes the product as one with a
  // floating-point number.
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::a, &Self::b),     // 0
                     takes(&Self::a, &Self::b_d));  // 1
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// A tensor divisor is not moved to the dividend's device.
class DivOp final : public Node<DivOp, model_graph_nodes::DivOp> {
 public:
  Param<NodePtr> input;
  Param<NodePtr> divisor_p;
  Param<float> divisor_f;
  Param<double> divisor_d;

  // The divisor is a tensor node, a float or a double; no integer divisor form exists, and every
  // form is described with true division.
  static constexpr auto params() { return param_list(&Self::input, &Self::divisor_p, &Self::divisor_f, &Self::divisor_d); }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::divisor_p),   // 0
                     takes(&Self::input, &Self::divisor_f),   // 1
                     takes(&Self::input, &Self::divisor_d));  // 2
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
