#include "computation_graph/nodes/filter_nodes.h"

#include <stdexcept>
#include <string>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "image/filter_sizes.h"
#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto {

using namespace ml_core;

void ColorizeOp::init_element_options() {
  init_element_options_default();
  if (!element_options.has_meta_tensor()) return;
  const auto& meta = element_options.meta_tensor();
  const auto order = static_cast<OrderEnum>(meta.order());
  const std::vector<int64_t> sizes = sizes_from_element_options(element_options);
  // An input whose height and width cannot be found is refused by the run;
  // the description then stays the input's.
  int height = 0;
  int width = 0;
  try {
    const unsigned h = heightIndexOfOrder(order);
    const unsigned w = widthIndexOfOrder(order);
    if (h >= sizes.size() || w >= sizes.size()) return;
    height = static_cast<int>(sizes[h]);
    width = static_cast<int>(sizes[w]);
  } catch (const std::invalid_argument&) {
    return;
  }
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor({1, 3, height, width}, BCHW, static_cast<DataTypeEnum>(meta.data_type()), RGB,
                        static_cast<ValueRangeEnum>(meta.normalization().norm()));
}

void VectorBlurForward::init_element_options() {
  init_element_options_default();
  if (!element_options.has_meta_tensor()) return;
  auto& meta = *element_options.mutable_meta_tensor();
  meta.set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
  meta.set_order(static_cast<basic_types::OrderMessage>(BCHW));
}

namespace {

[[noreturn]] void refuseSize(const std::string& text) {
  Logging::logger.log(Logging::err, "{}", text);
  throw std::invalid_argument(text);
}

// Kernel sizes a filter can compute with: from -limit to limit.
void checkFilterSize(int64_t size, const char* parameter) {
  if (size < -kLargestFilterSize || size > kLargestFilterSize) {
    refuseSize(std::string(parameter) + " " + std::to_string(size) + " lies outside -" +
               std::to_string(kLargestFilterSize) + ".." + std::to_string(kLargestFilterSize));
  }
}

}  // namespace

void Smooth1D2ChannelsOp::init_element_options() {
  checkFilterSize(width.value, "Smooth1D2ChannelsOp width");
  init_element_options_default();
  if (element_options.has_meta_tensor()) {
    element_options.mutable_meta_tensor()->set_order(static_cast<basic_types::OrderMessage>(CHW));
  }
}

// A negative size erodes; its magnitude is the kernel's.
void DilateOp::init_element_options() {
  checkFilterSize(size.value, "DilateOp size");
  init_element_options_default();
}

// The run blurs with the odd kernel (size / 2) * 2 + 1; down to -1 it leaves
// the image as it is.
void GaussianBlurOp::init_element_options() {
  const int64_t kernel = 2 * (int64_t{size.value} / 2) + 1;
  if (kernel < -1) refuseSize("GaussianBlurOp size " + std::to_string(size.value) + " gives no kernel");
  checkFilterSize(kernel, "GaussianBlurOp size");
  init_element_options_default();
}

// The canvas's description, in the type of canvas x (1 - alpha) + colour x
// alpha: floating point, the wider of the two images' types.
void AlphaOverOp::init_element_options() {
  init_element_options_default();
  if (!has_meta_tensor() || !input_with_alpha.value || !input_with_alpha.value->has_meta_tensor()) return;
  const DataTypeEnum type = description_rules::floatingResult(
      description_rules::promoteTypes(get_type(), input_with_alpha.value->get_type()));
  mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(type));
}

void LutCubeOp::init_element_options() {
  const int64_t n = size.value;
  if (n < 0) refuseSize("LutCubeOp size " + std::to_string(n) + " is negative");
  description_rules::checkedElementCount({n, 3, n, n}, 4, "LutCubeOp size " + std::to_string(n));
  *element_options.mutable_meta_tensor() = *make_meta_tensor({n, 3, n, n}, BCHW, FLOAT_32, RGB, UNKNOWN_VALUE_RANGE);
}

void CVMatFromRGBOp::init_element_options() {
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor({1, 3, height.value, width.value}, BCHW, FLOAT_32, RGB, ZERO_TO_255);
}

}  // namespace kesto

KESTO_REGISTER_NODE(ColorizeOp);
KESTO_REGISTER_NODE(VectorBlurForward);
KESTO_REGISTER_NODE(Smooth1D2ChannelsOp);
KESTO_REGISTER_NODE(LutCubeOp);
KESTO_REGISTER_NODE(CVMatFromRGBOp);
KESTO_REGISTER_NODE(DilateOp);
KESTO_REGISTER_NODE(GaussianBlurOp);
KESTO_REGISTER_NODE(AlphaOverOp);
