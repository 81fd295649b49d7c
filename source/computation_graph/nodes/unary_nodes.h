// Element-wise transforms of one tensor, some with a number fixed when the
// graph is built. Each has one constructor (index 0) and describes its output
// as its input's, in the element type the run gives.
#pragma once

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

class SinOp final : public Node<SinOp, model_graph_nodes::SinOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

class AbsOp final : public Node<AbsOp, model_graph_nodes::AbsOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  KESTO_NODE_RUN;
};

// 1 - x.
class OneMinusOp final : public Node<OneMinusOp, model_graph_nodes::OneMinusOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

class PowOp final : public Node<PowOp, model_graph_nodes::PowOp> {
 public:
  Param<NodePtr> input;
  Param<double> exponent;

  static constexpr auto params() { return param_list(&Self::input, &Self::exponent); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::exponent)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

class ClampOp final : public Node<ClampOp, model_graph_nodes::ClampOp> {
 public:
  Param<NodePtr> input;
  Param<double> min;
  Param<double> max;

  static constexpr auto params() { return param_list(&Self::input, &Self::min, &Self::max); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::min, &Self::max)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Remainder with the sign of the dividend.
class FModOp final : public Node<FModOp, model_graph_nodes::FModOp> {
 public:
  Param<NodePtr> input_0;
  Param<double> mod;

  static constexpr auto params() { return param_list(&Self::input_0, &Self::mod); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input_0, &Self::mod)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// 1.0 where the element is <= val, else 0.0, as FLOAT_32.
class LEOp final : public Node<LEOp, model_graph_nodes::LEOp> {
 public:
  Param<NodePtr> input;
  Param<double> val;

  static constexpr auto params() { return param_list(&Self::input, &Self::val); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::val)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// 1.0 where the element is >= val, else 0.0, as FLOAT_32.
class GEOp final : public Node<GEOp, model_graph_nodes::GEOp> {
 public:
  Param<NodePtr> input;
  Param<double> val;

  static constexpr auto params() { return param_list(&Self::input, &Self::val); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::val)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// A copy with storage of its own.
class CloneOp final : public Node<CloneOp, model_graph_nodes::CloneOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  KESTO_NODE_RUN;
};

// The same tensor when already contiguous, else a contiguous copy.
class ContiguousOp final : public Node<ContiguousOp, model_graph_nodes::ContiguousOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  KESTO_NODE_RUN;
};

}  // namespace kesto
