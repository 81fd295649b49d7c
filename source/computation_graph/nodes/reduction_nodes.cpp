#include "computation_graph/nodes/reduction_nodes.h"

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "logsink/logger.h"


namespace kesto {

using namespace ml_core;

namespace {

// A single element without dimensions, of the input's type and tags.
void describeWhole(BaseNodeOp& node) {
  node.update_element_options();
  if (node.has_meta_tensor()) BaseNodeOp::set_descriptor_sizes(*node.mutable_meta_tensor(), {});
}

}  // namespace

void MaxOp::init_element_options() { describeWhole(*this); }
void MinOp::init_element_options() { describeWhole(*this); }
void MeanOp::init_element_options() { describeWhole(*this); }

void SumOp::init_element_options() {
  update_element_options();
  if (!has_meta_tensor()) return;
  const std::vector<int64_t> input_sizes = get_sizes();
  const auto rank = static_cast<int64_t>(input_sizes.size());
  // No dimension listed: the sum of every element.
  std::vector<bool> summed(input_sizes.size(), sizes.value.empty());
  for (int64_t dim : sizes.value) {
    // Dimensions the run refuses (outside the input's, or listed twice)
    // leave the input's description.
    if (rank == 0 ? (dim != 0 && dim != -1) : (dim < -rank || dim >= rank)) return;
    if (rank == 0) continue;
    const std::size_t at = static_cast<std::size_t>(dim < 0 ? dim + rank : dim);
    if (summed[at]) return;
    summed[at] = true;
  }
  std::vector<int64_t> result;
  for (std::size_t i = 0; i < input_sizes.size(); ++i) {
    if (!summed[i]) {
      result.push_back(input_sizes[i]);
    } else if (keepdim.value) {
      result.push_back(1);
    }
  }
  auto* meta = mutable_meta_tensor();
  set_descriptor_sizes(*meta, result);
  // Integers and booleans are summed as 64-bit integers.
  if (description_rules::isIntegralType(get_type())) meta->set_data_type(static_cast<basic_types::DataTypeMessage>(INT_64));
}

void MaxInTensorsOp::init_element_options() {
  update_element_options();
  description_rules::describeElementwise(*this, input_1.value, false);
}

}  // namespace kesto

KESTO_REGISTER_NODE(MaxOp);
KESTO_REGISTER_NODE(MinOp);
KESTO_REGISTER_NODE(MeanOp);
KESTO_REGISTER_NODE(SumOp);
KESTO_REGISTER_NODE(NormOp);
KESTO_REGISTER_NODE(MaxInTensorsOp);
