// Small helpers the description rules of the nodes share: where channels lie,
// and the element types and sizes the tensor library's element-wise
// operations, reductions and type promotion give.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "computation_graph/graph_node.h"
#include "ml_core/tags.h"

namespace kesto::description_rules {

// Where an order keeps its channels; none for orders without a channel
// dimension (HW, W, BHW, H, NO_DIMS, UNKNOWN_ORDER, ...).
std::optional<int> channelIndexOfOrder(ml_core::OrderEnum order);

// Integer and boolean element types.
bool isIntegralType(ml_core::DataTypeEnum type);
// The type of a tensor of `type` combined with a floating-point number, or
// of a floating-point function of it (sine, power, true division): integer
// and boolean types become FLOAT_32, floating types stay.
ml_core::DataTypeEnum floatingResult(ml_core::DataTypeEnum type);
// The type of an element-wise operation on two tensors of these types.
ml_core::DataTypeEnum promoteTypes(ml_core::DataTypeEnum a, ml_core::DataTypeEnum b);
// The sizes of an element-wise operation on two tensors (broadcasting from
// the last dimension; -1 stays unknown); none when they cannot broadcast.
std::optional<std::vector<int64_t>> broadcastSizes(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

}  // namespace kesto::description_rules

namespace kesto {
namespace description_rules {
// The element type of an element-wise operation of two tensor nodes.
ml_core::DataTypeEnum promotedOperands(const BaseNodeOp& a, const BaseNodeOp& b);
// The node's description (a copy of its first input's) becomes that of an
// element-wise operation with `other`, a tensor node, or with a
// floating-point number when `other` is null; a true division gives a
// floating-point type.
void describeElementwise(BaseNodeOp& node, const NodePtr& other, bool true_division);
}  // namespace description_rules
}  // namespace kesto

namespace kesto::description_rules {

// A size that a description can hold: from -1 (fixed at evaluation) up to
// the largest a tensor dimension can have. Anything else is refused
// (std::invalid_argument naming `what`).
int64_t checkedSize(int64_t size, const std::string& what);
// The product of sizes, refused when it does not fit 64 bits, or when the
// bytes of that many elements of `element_bytes` each do not (-1 sizes are
// not counted).
int64_t checkedElementCount(const std::vector<int64_t>& sizes, int64_t element_bytes, const std::string& what);

}  // namespace kesto::description_rules
