// Value nodes: sources without inputs that hold one constant and yield it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

class FromIntListOp final : public Node<FromIntListOp, model_graph_nodes::FromIntListOp> {
 public:
  Param<std::vector<int64_t>> int_list;

  static constexpr auto params() { return param_list(&Self::int_list); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::int_list)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

class NoneOp final : public Node<NoneOp, model_graph_nodes::NoneOp> {
 public:
  void init_element_options();
  KESTO_NODE_RUN;
};

class FromIntOp final : public Node<FromIntOp, model_graph_nodes::FromIntOp> {
 public:
  Param<int32_t> val;

  static constexpr auto params() { return param_list(&Self::val); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::val)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// One of a bool, an int, a float or a double; the first set one (in the order
// bool, int, double, float) is the value.
class FromSimpleValueOp final : public Node<FromSimpleValueOp, model_graph_nodes::FromSimpleValueOp> {
 public:
  Param<bool> value_bool;
  Param<int32_t> value_int;
  Param<float> value_float;
  Param<double> value_double;

  static constexpr auto params() {
    return param_list(&Self::value_bool, &Self::value_int, &Self::value_float, &Self::value_double);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::value_bool),     // 0
                     takes(&Self::value_int),      // 1
                     takes(&Self::value_float),    // 2
                     takes(&Self::value_double));  // 3
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

class FromDeviceOp final : public Node<FromDeviceOp, model_graph_nodes::FromDeviceOp> {
 public:
  Param<ml_core::DeviceEnum> device;

  static constexpr auto params() { return param_list(&Self::device); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::device)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Its value is the text with banned phrases removed; description, hash and
// parameters keep the text as given.
class FromTextOp final : public Node<FromTextOp, model_graph_nodes::FromTextOp> {
 public:
  Param<std::string> text;

  static constexpr auto params() { return param_list(&Self::text); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::text)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
