/*
 * Type and size rules the node descriptions share. Integer kinds rank below floating kinds, and
 * within a kind the higher rank wins. A dimensionless operand decides the type only when its kind
 * is higher than the other operand's. Shapes broadcast from the last dimension, with -1 staying
 * unknown. describeElementwise writes the combined type and sizes into the node's meta tensor, and
 * the size checks log before throwing std::invalid_argument.
 */
#include "computation_graph/nodes/description_rules.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "computation_graph/base_node_op.h"
#include "computation_graph/graph_node.h"
#include "logsink/logger.h"

namespace kesto::description_rules {

using namespace ml_core;

// For example, BHWC keeps its channels at index 3 and CHW at index 0.
std::optional<int> channelIndexOfOrder(OrderEnum order) {
  switch (order) {
    case CHW: case C: case CH: return 0;
    case BCHW: case WC: case BC: case BCH: case BCWH: case TCHW: return 1;
    case BTCHW: case HWC: case BWCH: case TBCHW: return 2;
    case BHWC: case BWHC: case THWC: return 3;
    default: return std::nullopt;
  }
}

bool isIntegralType(DataTypeEnum type) {
  return type == KESTO_BYTE || type == SHORT || type == INT_32 || type == INT_64 || type == KESTO_BOOL;
}

// SHORT gives FLOAT_32; FLOAT_16 stays FLOAT_16.
DataTypeEnum floatingResult(DataTypeEnum type) { return isIntegralType(type) ? FLOAT_32 : type; }

namespace {

// Rank within the integer kinds (bool < uint8 < int16 < int32 < int64) and
// within the floating kinds.
int integralRank(DataTypeEnum type) {
  switch (type) {
    case KESTO_BOOL: return 0;
    case KESTO_BYTE: return 1;
    case SHORT: return 2;
    case INT_32: return 3;
    // Only integral types reach this through promoteTypes, so this case means INT_64.
    default: return 4;
  }
}
int floatingRank(DataTypeEnum type) {
  switch (type) {
    case FLOAT_16: return 0;
    case FLOAT_32: return 1;
    case FLOAT_64: return 2;
    default: return 3;  // complex
  }
}

}  // namespace

DataTypeEnum promoteTypes(DataTypeEnum a, DataTypeEnum b) {
  if (a == b) return a;
  const bool a_integral = isIntegralType(a);
  const bool b_integral = isIntegralType(b);
  // KESTO_BYTE with SHORT gives SHORT; KESTO_BOOL with INT_64 gives INT_64.
  if (a_integral && b_integral) return integralRank(a) >= integralRank(b) ? a : b;
  // For mixed kinds, the floating type wins whatever its width: INT_64 with FLOAT_16 gives
  // FLOAT_16.
  if (a_integral) return b;
  if (b_integral) return a;
  return floatingRank(a) >= floatingRank(b) ? a : b;
}

std::optional<std::vector<int64_t>> broadcastSizes(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  std::vector<int64_t> sizes(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Missing leading dimensions count as 1. For a {3,1,5} and b {4,1}, b reads as {1,4,1} and the
    // result is {3,4,5}.
    const int64_t x = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int64_t y = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (x == y || y == 1) {
      sizes[i] = x;
    } else if (x == 1) {
      sizes[i] = y;
    } else if (x == -1 || y == -1) {
      sizes[i] = -1;
    } else {
      // Two different known sizes, neither 1 (3 against 4), cannot broadcast.
      return std::nullopt;
    }
  }
  return sizes;
}

int64_t checkedSize(int64_t size, const std::string& what) {
  // -1 passes as "fixed at evaluation"; anything lower is refused.
  if (size < -1) {
    Logging::logger.log(Logging::err, "{} of {} is not a size", what, size);
    throw std::invalid_argument(what + " of " + std::to_string(size) + " is not a size");
  }
  return size;
}

int64_t checkedElementCount(const std::vector<int64_t>& sizes, int64_t element_bytes, const std::string& what) {
  constexpr int64_t largest = std::numeric_limits<int64_t>::max();
  int64_t count = 1;
  for (const int64_t size : sizes) {
    checkedSize(size, what);
    // -1 sizes are skipped, so the count covers known sizes only. A 0 size makes the count 0, and
    // later sizes cannot overflow it.
    if (size < 0) continue;
    // Testing before multiplying: count * size exceeds the limit exactly when count > largest /
    // size.
    if (size != 0 && count > largest / size) {
      Logging::logger.log(Logging::err, "{}: the element count overflows 64 bits", what);
      throw std::invalid_argument(what + ": the element count overflows 64 bits");
    }
    count *= size;
  }
  // element_bytes of 0 or less skips the byte check. With 8 bytes, 2^60 elements (2^63 bytes) are
  // already refused.
  if (element_bytes > 0 && count > largest / element_bytes) {
    Logging::logger.log(Logging::err, "{}: {} elements of {} bytes overflow 64 bits", what, count, element_bytes);
    throw std::invalid_argument(what + ": the byte count overflows 64 bits");
  }
  return count;
}

}  // namespace kesto::description_rules

namespace kesto {

using namespace ml_core;

namespace description_rules {

// The tensor library promotes a tensor without dimensions like a number when
// the other operand has dimensions: it decides the type only when its kind
// (integer or floating) is higher.
DataTypeEnum promotedOperands(const BaseNodeOp& a, const BaseNodeOp& b) {
  const DataTypeEnum x = a.get_type();
  const DataTypeEnum y = b.get_type();
  // A description with no sizes counts as dimensionless.
  const bool x_scalar = a.element_options_ref().meta_tensor().sizes_size() == 0;
  const bool y_scalar = b.element_options_ref().meta_tensor().sizes_size() == 0;
  if (x_scalar != y_scalar) {
    const DataTypeEnum dimensioned = x_scalar ? y : x;
    const DataTypeEnum number = x_scalar ? x : y;
    // A dimensioned INT_32 with a FLOAT_64 scalar gives FLOAT_64. A dimensioned FLOAT_16 with a
    // FLOAT_64 scalar stays FLOAT_16, and SHORT with an INT_64 scalar stays SHORT.
    if (isIntegralType(dimensioned) == isIntegralType(number) || !isIntegralType(dimensioned)) return dimensioned;
    return number;
  }
  // When both or neither have dimensions, plain promotion applies.
  return promoteTypes(x, y);
}

void describeElementwise(BaseNodeOp& node, const NodePtr& other, bool true_division) {
  if (!node.has_meta_tensor()) return;
  DataTypeEnum type = node.get_type();
  // When other is a node without a description, the node's own type and sizes stay, apart from
  // true division.
  if (other && other->has_meta_tensor()) {
    type = promotedOperands(node, *other);
    // When the sizes cannot broadcast, the copied sizes stay, but the type is still promoted.
    if (const auto sizes = broadcastSizes(node.get_sizes(), other->get_sizes())) {
      BaseNodeOp::set_descriptor_sizes(*node.mutable_meta_tensor(), *sizes);
    }
  } else if (!other) {
    // A null other stands for a floating-point number, for example AddOp with add_f or add_d.
    type = floatingResult(type);  // with a floating-point number
  }
  // Applied after promotion, so it overrides an integral promoted type.
  if (true_division) type = floatingResult(type);
  node.mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(type));
}

}  // namespace description_rules

}  // namespace kesto
