#include "computation_graph/nodes/description_rules.h"

namespace kesto::description_rules {

using namespace ml_core;

std::optional<int> channelIndexOfOrder(OrderEnum order) {
  switch (order) {
    case CHW: case C: case CH: return 0;
    case BCHW: case WC: case BC: case BCH: case BCWH: case TCHW: return 1;
    case BTCHW: case HWC: case BWCH: case TBCHW: return 2;
    case BHWC: case BWHC: case THWC: return 3;
    default: return std::nullopt;
  }
}

}  // namespace kesto::description_rules
