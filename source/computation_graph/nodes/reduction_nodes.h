// Reductions and normalisations of tensors. Each has one constructor
// (index 0) and describes the sizes and element type its run gives, with the
// tags of its first input.
#pragma once

#include <cstdint>
#include <vector>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

// The largest element, as a tensor without dimensions.
class MaxOp final : public Node<MaxOp, model_graph_nodes::MaxOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// The smallest element, as a tensor without dimensions.
class MinOp final : public Node<MinOp, model_graph_nodes::MinOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// The mean of all elements, as a tensor without dimensions.
class MeanOp final : public Node<MeanOp, model_graph_nodes::MeanOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// The sum over the dimensions listed in `sizes`.
class SumOp final : public Node<SumOp, model_graph_nodes::SumOp> {
 public:
  Param<NodePtr> input;
  Param<std::vector<int64_t>> sizes;
  Param<bool> keepdim;

  static constexpr auto params() { return param_list(&Self::input, &Self::sizes, &Self::keepdim); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::sizes, &Self::keepdim)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Each element divided by the Euclidean norm along dimension 1.
class NormOp final : public Node<NormOp, model_graph_nodes::NormOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  KESTO_NODE_RUN;
};

// The element-wise maximum of two tensors, with the tags of the first.
class MaxInTensorsOp final : public Node<MaxInTensorsOp, model_graph_nodes::MaxInTensorsOp> {
 public:
  Param<NodePtr> input_0;
  Param<NodePtr> input_1;

  static constexpr auto params() { return param_list(&Self::input_0, &Self::input_1); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input_0, &Self::input_1)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
