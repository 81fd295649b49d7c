// Node classes for tests of the graph core, written with the node pattern
// like the engine's own. They borrow parameter messages of engine node types
// with the same field layout. Their runs (libengine_full only) are in
// tests/full/graph_test_nodes_run.cpp and record the order in which nodes run.
#pragma once

#include <cstdint>
#include <vector>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto::testing {

// Two inputs; its value is the sum of their int values.
class PairNode final : public Node<PairNode, model_graph_nodes::MaxInTensorsOp> {
 public:
  Param<NodePtr> input_0;
  Param<NodePtr> input_1;

  static constexpr auto params() { return param_list(&Self::input_0, &Self::input_1); }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input_0, &Self::input_1),  // 0
                     takes(&Self::input_0));                 // 1
  }
  KESTO_NODE_RUN;
};

// A list of inputs with two plain parameters; its value is the sum of the
// inputs' int values. Constructor 1 leaves color_format unset.
class ListNode final : public Node<ListNode, model_graph_nodes::CatOp> {
 public:
  Param<NodeList> inputs;
  Param<int32_t> dimension;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() { return param_list(&Self::inputs, &Self::dimension, &Self::color_format); }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::inputs, &Self::dimension, &Self::color_format),  // 0
                     takes(&Self::inputs, &Self::dimension));                      // 1
  }
  KESTO_NODE_RUN;
};

// Passes its input's value on, or reports `status` (when not 0) as its run's
// status.
class StatusNode final : public Node<StatusNode, model_graph_nodes::SleepAndPassTensor> {
 public:
  Param<NodePtr> input;
  Param<int32_t> status;

  static constexpr auto params() { return param_list(&Self::input, &Self::status); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::status)); }
  KESTO_NODE_RUN;
};

// Passes its input's tensor on as a view with the dimensions permuted from
// BCHW to BHWC (a tensor whose strides are not those of its order).
class PermuteNode final : public Node<PermuteNode, model_graph_nodes::ContiguousOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  KESTO_NODE_RUN;
};

// Stands for host memory that evaluation has to ask for; its value is 5.
class FetcherNode final : public Node<FetcherNode, model_graph_nodes::NoneOp> {
 public:
  bool is_memory_fetcher() override { return true; }
  void init_element_options() { element_options.set_integer_entry(5); }
  KESTO_NODE_RUN;
};

// Node numbers of the test nodes in the order they ran.
std::vector<int>& run_order();

}  // namespace kesto::testing
