/*
 * Computes, before any run, the output descriptions of resampling and renormalising nodes by
 * starting from the input's description and changing only what the run changes. Height and width
 * positions follow from the description's order. The Interpolate2DOp path goes through
 * spatial_positions and throws when the stored sizes are too few; InterpolateOp instead leaves the
 * input's description untouched. The other nodes change only the element type, the channel count
 * or the range tag.
 */
#include "computation_graph/nodes/resampling_nodes.h"

#include <stdexcept>
#include <vector>

#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "image/resize_sizes.h"
#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto {

namespace {

// Positions of height and width in a description, checked against the
// number of sizes it holds.
struct SpatialPositions {
  // Kept as int because the protobuf size accessors take int indices.
  int height;
  int width;
};

// For example, when the order puts width at index 3 but only three sizes are stored, 3 >= 3 and
// the description is refused.
SpatialPositions spatial_positions(const model_metadata::MetaTensorDescriptorMessage& meta) {
  const auto order = static_cast<ml_core::OrderEnum>(meta.order());
  const unsigned height = ml_core::heightIndexOfOrder(order);
  const unsigned width = ml_core::widthIndexOfOrder(order);
  const auto count = static_cast<unsigned>(meta.sizes_size());
  if (height >= count || width >= count) {
    Logging::logger.log(Logging::err, "a description of {} sizes has no height {} or width {} for order {}", count,
                        height, width, ml_core::orderName(order));
    throw std::invalid_argument("description has fewer sizes than its order needs");
  }
  return {static_cast<int>(height), static_cast<int>(width)};
}

}  // namespace

void InterpolateOp::init_element_options() {
  init_element_options_default();
  if (!element_options.has_meta_tensor()) return;
  auto& meta = *element_options.mutable_meta_tensor();
  const auto order = static_cast<ml_core::OrderEnum>(meta.order());
  // Orders without a height or width are refused by the run; the
  // description then stays the input's.
  unsigned height = 0;
  unsigned width = 0;
  // The index functions throw invalid_argument for orders without spatial dimensions; catching it
  // leaves the description as the input's.
  try {
    height = ml_core::heightIndexOfOrder(order);
    width = ml_core::widthIndexOfOrder(order);
  } catch (const std::invalid_argument&) {
    return;
  }
  const auto count = static_cast<unsigned>(meta.sizes_size());
  if (height >= count || width >= count) return;
  const auto scaled = ml_core::scaledSizes(meta.sizes(static_cast<int>(height)).size(),
                                           meta.sizes(static_cast<int>(width)).size(), static_cast<float>(fac.value));
  // scaledSizes returns height first and width second, matching its argument order; values are
  // narrowed to int32.
  meta.mutable_sizes(static_cast<int>(height))->set_size(static_cast<int32_t>(scaled[0]));
  meta.mutable_sizes(static_cast<int>(width))->set_size(static_cast<int32_t>(scaled[1]));
}

void Interpolate2DOp::init_element_options() {
  // Unlike InterpolateOp, a non-tensor input or too few sizes throws here instead of passing
  // through.
  element_options = first_child()->get_element_options();
  if (!element_options.has_meta_tensor()) {
    Logging::logger.log(Logging::err, "{}", "cannot set order in interpolate");
    throw std::exception();
  }
  auto& meta = *element_options.mutable_meta_tensor();
  const SpatialPositions at = spatial_positions(meta);
  // The requested sizes replace the input's, whatever those were, including unknown ones.
  meta.mutable_sizes(at.height)->set_size(height.value);
  meta.mutable_sizes(at.width)->set_size(width.value);
}

// x * 2 - 1 in floating point; the range tag stays.
void NormalizeMinusOneOneOp::init_element_options() {
  init_element_options_default();
  // The element-wise description rule, applied with no second operand.
  description_rules::describeElementwise(*this, nullptr, false);
}

void UnpremulOp::init_element_options() {
  init_element_options_default();
  if (!element_options.has_meta_tensor()) return;
  // Alpha (channel 0) and at most three colour channels after it, divided
  // in floating point.
  auto& meta = *element_options.mutable_meta_tensor();
  // Only dimension 1 is clamped: 6 channels become 4 (alpha plus three colours); 4 or fewer stay.
  if (meta.sizes_size() > 1 && meta.sizes(1).size() > 4) meta.mutable_sizes(1)->set_size(4);
  // The division is done in floating point, so the element type becomes floatingResult of the
  // input's.
  meta.set_data_type(static_cast<basic_types::DataTypeMessage>(description_rules::floatingResult(
      static_cast<ml_core::DataTypeEnum>(meta.data_type()))));
}

void NormalizeImagenetOp::init_element_options() {
  init_element_options_default();
  // Sizes and element type stay the input's; only the range tag changes.
  if (element_options.has_meta_tensor()) set_element_value_range(ml_core::IMAGENET);
}

}  // namespace kesto

KESTO_REGISTER_NODE(InterpolateOp);
KESTO_REGISTER_NODE(Interpolate2DOp);
KESTO_REGISTER_NODE(NormalizeMinusOneOneOp);
KESTO_REGISTER_NODE(NormalizeImagenetOp);
KESTO_REGISTER_NODE(UnpremulOp);
