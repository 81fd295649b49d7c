// Building blocks of the output-description rules (the node classes'
// init_element_options). A new meta tensor describes a CPU tensor whose
// value range may not overflow.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "ai-schemas/model_metadata.pb.h"
#include "ml_core/tags.h"

namespace kesto {

std::shared_ptr<model_metadata::MetaTensorDescriptorMessage> make_meta_tensor(const std::vector<int64_t>& sizes,
                                                                             ml_core::OrderEnum order,
                                                                             ml_core::DataTypeEnum type,
                                                                             ml_core::ColorFormatEnum color_format,
                                                                             ml_core::ValueRangeEnum value_range);

// make_meta_tensor with the order BCHW.
std::shared_ptr<model_metadata::MetaTensorDescriptorMessage> make_element_options(
    const std::vector<int64_t>& sizes, ml_core::DataTypeEnum type, ml_core::ColorFormatEnum color_format,
    ml_core::ValueRangeEnum value_range);

// Sizes as dimension entries, without the per-size log line.
google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> sizes_to_dimension_list(
    const std::vector<int64_t>& sizes);

}  // namespace kesto
