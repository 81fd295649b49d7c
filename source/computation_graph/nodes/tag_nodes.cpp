#include "computation_graph/nodes/tag_nodes.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto {

using namespace ml_core;

void EnsureOrderOp::init_element_options() {
  infer_element_options();
  Logging::logger.log(Logging::info, "has meta: {}", has_meta_tensor());
  if (!has_meta_tensor()) {
    Logging::logger.log(Logging::err, "{}", "cannot set order on a non-image descriptor");
    throw std::exception();
  }
  const std::vector<int64_t> sizes = sizesToOrder(get_sizes(), get_order(), order.value);
  auto* meta = mutable_meta_tensor();
  set_descriptor_sizes(*meta, sizes);
  meta->set_order(static_cast<basic_types::OrderMessage>(order.value));
}

void ToTypeOp::init_element_options() {
  infer_element_options();
  mutable_meta_tensor()->set_data_type(static_cast<basic_types::DataTypeMessage>(data_type.value));
}

void ToDeviceOp::init_element_options() {
  update_element_options();
  infer_element_options();
  mutable_meta_tensor()->set_device(static_cast<basic_types::Device>(device.value));
}

namespace {

// Whether mapping an integer tensor from `source` to `target` gives FLOAT_32:
// integers hold only the values of the 0..255 and 0..32768 ranges, so every
// other known target comes back as floating point. Nothing is mapped (and
// the type stays) when the source is unknown or already the target.
bool mappedToFloat(DataTypeEnum type, ValueRangeEnum source, ValueRangeEnum target) {
  return description_rules::isIntegralType(type) && source != target && source != UNKNOWN_VALUE_RANGE &&
         target != ZERO_TO_255 && target != ZERO_TO_32768;
}

// Whether a colour conversion of an integer tensor gives FLOAT_32: the
// conversions that compute with fractional constants, and those that take
// the channels through 0..1 first.
bool convertedToFloat(DataTypeEnum type, ValueRangeEnum range, ColorFormatEnum source, ColorFormatEnum target) {
  if (!description_rules::isIntegralType(type)) return false;
  switch (source) {
    case XYZ: return target == RGB || target == LAB;
    case LAB: return target == RGB || target == XYZ;
    case RGB:
      // LAB joins its channels in the input's type.
      if (target == XYZ || target == YCBCR || target == Y) return true;
      return target == BGRA && mappedToFloat(type, range, ZERO_TO_ONE);
    case UV: return (target == ARGB || target == RGB) && mappedToFloat(type, range, ZERO_TO_ONE);
    default: return false;
  }
}

}  // namespace

void ToValueRangeOp::init_element_options() {
  infer_element_options();
  auto* meta = mutable_meta_tensor();
  if (mappedToFloat(static_cast<DataTypeEnum>(meta->data_type()),
                    static_cast<ValueRangeEnum>(meta->normalization().norm()), range.value)) {
    meta->set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
  }
  meta->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(range.value));
}

void ToColorOp::init_element_options() {
  infer_element_options();
  const int channels = channelsOfColorFormat(color_format.value);
  if (!has_meta_tensor()) {
    Logging::logger.log(Logging::err, "{}", "cannot set a colour format on a description that is not a tensor");
    throw std::invalid_argument("cannot set a colour format on a description that is not a tensor");
  }
  // These targets return the input as it is, tag included.
  if (color_format.value == ARBITRARY_CHANNELS || color_format.value == get_color_format()) return;
  auto* meta = mutable_meta_tensor();
  if (convertedToFloat(get_type(), static_cast<ValueRangeEnum>(meta->normalization().norm()), get_color_format(),
                       color_format.value)) {
    meta->set_data_type(static_cast<basic_types::DataTypeMessage>(FLOAT_32));
  }
  const auto position = description_rules::channelIndexOfOrder(get_order());
  if (position) {
    if (*position >= meta->sizes_size()) {
      Logging::logger.log(Logging::err, "description of {} sizes has no channel entry {} for its order {}",
                          meta->sizes_size(), *position, orderName(get_order()));
      throw std::invalid_argument("description has no channel size to set");
    }
    // The channels lie where the order keeps them, not always at index 1.
    meta->mutable_sizes(*position)->set_size(channels);
  }
  meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(color_format.value));
}

void PrepareForHostCopyOP::init_element_options() {
  const auto& source = first_child()->element_options_ref();
  const std::vector<int64_t> input_sizes = sizes_from_element_options(source);
  const auto input_order = static_cast<OrderEnum>(source.meta_tensor().order());
  const auto input_format = static_cast<ColorFormatEnum>(source.meta_tensor().color_format());
  std::vector<int64_t> sizes = sizesToOrder(input_sizes, input_order, tensor_order.value);
  ColorFormatEnum format = color_format.value;
  if (format == ARBITRARY_CHANNELS) {
    // The value keeps the input's colour format and channels.
    format = input_format;
  } else if (format != input_format) {
    const auto position = description_rules::channelIndexOfOrder(tensor_order.value);
    if (position && *position < static_cast<int>(sizes.size())) sizes[*position] = channelsOfColorFormat(format);
  }
  *element_options.mutable_meta_tensor() = *make_meta_tensor(sizes, tensor_order.value, data_type.value, format, norm.value);
}

}  // namespace kesto

KESTO_REGISTER_NODE(EnsureOrderOp);
KESTO_REGISTER_NODE(ToTypeOp);
KESTO_REGISTER_NODE(ToDeviceOp);
KESTO_REGISTER_NODE(ToValueRangeOp);
KESTO_REGISTER_NODE(ToColorOp);
KESTO_REGISTER_NODE(PrepareForHostCopyOP);
