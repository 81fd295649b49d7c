/*
 * Run bodies of the test nodes. Each run first appends its node number to the one shared run_order
 * list, which records the order of the runs. Then it yields a value: pair and list nodes sum their
 * int inputs, a status node returns its nonzero status with no value or else passes its input
 * through, the permute node reorders dims 0, 2, 3, 1 and tags the result BHWC, and the fetcher
 * yields 5.
 */
#include "graph_test_nodes.h"

#include "ml_core/full/kesto_tensor.h"

namespace kesto::testing {

// A function-local static, created on first call and shared by all nodes. Nothing here clears it.
std::vector<int>& run_order() {
  static std::vector<int> order;
  return order;
}

namespace {
// An unset input counts as 0, so a pair with one input set yields that input's int.
int int_of(const Param<NodePtr>& input) { return input.is_set ? input.value->get_value().get_int() : 0; }
}  // namespace

NodeRunResult PairNode::run() {
  run_order().push_back(get_node_number());
  return {0, ml_core::KestoIValue(int_of(input_0) + int_of(input_1))};
}

NodeRunResult ListNode::run() {
  run_order().push_back(get_node_number());
  int sum = 0;
  for (const auto& value : get_values(inputs.value)) sum += value.get_int();
  return {0, ml_core::KestoIValue(sum)};
}

NodeRunResult StatusNode::run() {
  run_order().push_back(get_node_number());
  if (status.value != 0) return {status.value, ml_core::KestoIValue()};
  return {0, input.value->get_value()};
}

NodeRunResult PermuteNode::run() {
  run_order().push_back(get_node_number());
  const auto tensor = input.value->get_value().get_tensor();
  return {0, ml_core::KestoIValue(ml_core::KestoTensor(tensor.tensor.permute({0, 2, 3, 1}), ml_core::BHWC,
                                                       tensor.color_format, tensor.value_range))};
}

NodeRunResult FetcherNode::run() {
  run_order().push_back(get_node_number());
  return {0, ml_core::KestoIValue(5)};
}

}  // namespace kesto::testing
