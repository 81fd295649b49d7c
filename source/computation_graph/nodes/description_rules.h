// Small helpers the description rules of the tag and shape nodes share.
#pragma once

#include <optional>

#include "ml_core/tags.h"

namespace kesto::description_rules {

// Where an order keeps its channels; none for orders without a channel
// dimension (HW, W, BHW, H, NO_DIMS, UNKNOWN_ORDER, ...).
std::optional<int> channelIndexOfOrder(ml_core::OrderEnum order);

}  // namespace kesto::description_rules
