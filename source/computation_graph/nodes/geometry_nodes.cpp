/*
 * Fixes the tensor descriptions of four geometry nodes to what their runs produce, so that later
 * nodes can be described without running them, and registers every geometry node type. Three of
 * these start from the default description and then rewrite its sizes, order, data type or value
 * range. WriteTextOp instead builds its description from its own parameters alone.
 */
#include "computation_graph/nodes/geometry_nodes.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto {

using namespace ml_core;

namespace {

// Bool is counted as an integer type too, so masks are also turned into floats by the callers
// below.
bool isIntegerType(DataTypeEnum type) {
  return type == KESTO_BYTE || type == INT_32 || type == INT_64 || type == SHORT || type == KESTO_BOOL;
}

}  // namespace

void PasteIntoCanvasOP::init_element_options() {
  init_element_options_default();
  if (!element_options.has_meta_tensor()) {
    Logging::logger.log(Logging::err, "{}", "picop: input needs to be bchw tensor");
    throw std::exception();
  }
  // The run joins zero blocks of four channels in front of the image, which
  // bring it to BCHW in ZERO_TO_ONE.
  auto& meta = *element_options.mutable_meta_tensor();
  // Whatever the input's sizes, the description becomes batch 1 and four channels at the canvas
  // height and width.
  set_descriptor_sizes(meta, {1, 4, canvas_height.value, canvas_width.value});
  meta.set_order(basic_types::BCHW);
  // Integer pixels brought from another range into 0..1 become floats.
  const auto type = static_cast<DataTypeEnum>(meta.data_type());
  const auto range = static_cast<ValueRangeEnum>(meta.normalization().norm());
  // For example, KESTO_BYTE in ZERO_TO_255 becomes FLOAT_32, while KESTO_BYTE already in
  // ZERO_TO_ONE keeps its type.
  if (isIntegerType(type) && range != ZERO_TO_ONE) {
    meta.set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
  }
  set_element_value_range(ZERO_TO_ONE);
}

void NormPredOp::init_element_options() {
  init_element_options_default();
  const bool any_bound = from_min_d.is_set || from_max_d.is_set || to_min_d.is_set || to_max_d.is_set ||
                         from_min_n.is_set || from_max_n.is_set || to_min_n.is_set || to_max_n.is_set;
  // Only numeric targets count. Node targets never set to_unit, even when they evaluate to 0 and
  // 1.
  const bool to_unit = to_min_d.is_set && to_max_d.is_set && to_min_d.value == 0.0 && to_max_d.value == 1.0;
  if (!element_options.has_meta_tensor()) return;
  // With no bounds (constructor 0) or a numeric 0..1 target, the range becomes ZERO_TO_ONE.
  // Otherwise the default range stays. With no meta tensor, the description is left as it is.
  if (!any_bound || to_unit) set_element_value_range(ZERO_TO_ONE);
  // Integer inputs are remapped in floats.
  if (isIntegerType(static_cast<DataTypeEnum>(element_options.meta_tensor().data_type()))) {
    element_options.mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
  }
}

// The boxes are drawn on a BCHW copy, which the run returns.
void DrawRectanglesOp::init_element_options() {
  init_element_options_default();
  // A description without a tensor, or one already in BCHW, is left as the default made it.
  if (!has_meta_tensor() || get_order() == BCHW) return;
  std::vector<int64_t> sizes;
  try {
    // Only std::invalid_argument is absorbed here, leaving the default description. Any other
    // exception propagates.
    sizes = sizesToOrder(get_sizes(), get_order(), BCHW);
  } catch (const std::invalid_argument&) {
    return;  // an order the run cannot convert either
  }
  auto* meta = mutable_meta_tensor();
  set_descriptor_sizes(*meta, sizes);
  meta->set_order(static_cast<basic_types::OrderMessage>(BCHW));
}

void WriteTextOp::init_element_options() {
  // The text is checked before anything else. The description does not depend on any input.
  node_pattern::require_utf8("WriteTextOp", "text", text.value);
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor({1, 3, height.value, width.value}, BCHW, KESTO_BYTE, RGB, ZERO_TO_255);
}

}  // namespace kesto

// Each geometry node type is registered once here. Only four of them rewrite their description
// above.
KESTO_REGISTER_NODE(TriangulatePointsOp);
KESTO_REGISTER_NODE(RemoveBorderPointsOp);
KESTO_REGISTER_NODE(JitterOp);
KESTO_REGISTER_NODE(DejitterOp);
KESTO_REGISTER_NODE(AlignImagesOp);
KESTO_REGISTER_NODE(KeypointsOnImageOp);
KESTO_REGISTER_NODE(PasteIntoCanvasOP);
KESTO_REGISTER_NODE(NormPredOp);
KESTO_REGISTER_NODE(WriteTextOp);
KESTO_REGISTER_NODE(DrawPointsOp);
KESTO_REGISTER_NODE(DrawRectanglesOp);
KESTO_REGISTER_NODE(DrawKeypointsOp);
