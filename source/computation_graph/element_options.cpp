/*
 * Builds new output descriptions as meta tensor messages. The sizes become dimension entries, each
 * enum is cast by number onto its message enum, and normalisation is set with overflow disallowed.
 */
#include "computation_graph/element_options.h"

namespace kesto {

std::shared_ptr<model_metadata::MetaTensorDescriptorMessage> make_meta_tensor(const std::vector<int64_t>& sizes,
                                                                             ml_core::OrderEnum order,
                                                                             ml_core::DataTypeEnum type,
                                                                             ml_core::ColorFormatEnum color_format,
                                                                             ml_core::ValueRangeEnum value_range) {
  // A fresh message is used, so fields not set here, such as the device, keep their defaults.
  auto meta = std::make_shared<model_metadata::MetaTensorDescriptorMessage>();
  *meta->mutable_sizes() = sizes_to_dimension_list(sizes);
  // Each cast keeps the number, so an ml_core value maps to the message value with the same
  // number.
  meta->set_order(static_cast<basic_types::OrderMessage>(order));
  meta->set_data_type(static_cast<basic_types::DataTypeMessage>(type));
  meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(color_format));
  auto* normalization = meta->mutable_normalization();
  normalization->set_norm(static_cast<basic_types::NormalizationEnumMessage>(value_range));
  normalization->set_allow_overflow(false);
  return meta;
}

std::shared_ptr<model_metadata::MetaTensorDescriptorMessage> make_element_options(
    const std::vector<int64_t>& sizes, ml_core::DataTypeEnum type, ml_core::ColorFormatEnum color_format,
    ml_core::ValueRangeEnum value_range) {
  // With BCHW fixed as the order, sizes are read as batch, channels, height, width.
  return make_meta_tensor(sizes, ml_core::BCHW, type, color_format, value_range);
}

google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> sizes_to_dimension_list(
    const std::vector<int64_t>& sizes) {
  google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> list;
  // Reserving first avoids regrowth while adding; e.g. {1, 3, 8, 8} gives four entries in that
  // order.
  list.Reserve(static_cast<int>(sizes.size()));
  for (int64_t size : sizes) list.Add()->set_size(size);
  return list;
}

}  // namespace kesto
