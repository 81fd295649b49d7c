/*
 * Defines the handles that bring host memory into the graph, and those that change a tensor's
 * order, type, device, value range, colour format or shape. Each constructor checks its input
 * handles with input_node, then stores the node built by a class in namespace kesto. The make
 * index chooses among that class's variants. The index numbering differs between classes: CatOp
 * uses 0 when a colour format is given and 1 when not, while IndexOp uses 1 and 0. int arguments
 * are cast explicitly to int32_t at the factory call.
 */
#include "computation_graph/ops/host_road_ops.h"

#include <stdexcept>

#include "computation_graph/nodes/host_memory_nodes.h"
#include "computation_graph/nodes/shape_nodes.h"
#include "computation_graph/nodes/tag_nodes.h"
#include "computation_graph/ops/graph_inputs.h"
#include "logsink/logger.h"

namespace kesto::ops {

namespace ml = ml_core;

// Memory-backed sources take no graph input, so input_node is not involved.
FromRawMemoryOp::FromRawMemoryOp(std::shared_ptr<RawMemoryObject> memory_object) {
  node = ::kesto::FromRawMemoryOp::make<0>(std::move(memory_object));
}

FromRawMemoryFetcherOp::FromRawMemoryFetcherOp(std::shared_ptr<RawMemoryFetcher> memory_fetcher,
                                               ml::DeviceEnum device) {
  node = ::kesto::FromRawMemoryFetcherOp::make<0>(std::move(memory_fetcher), device);
}

EnsureOrderOp::EnsureOrderOp(const Handle& input, ml::OrderEnum order) {
  node = ::kesto::EnsureOrderOp::make<0>(input_node(input), order);
}

ToTypeOp::ToTypeOp(const Handle& input, ml::DataTypeEnum data_type) {
  node = ::kesto::ToTypeOp::make<0>(input_node(input), data_type);
}

ToDeviceOp::ToDeviceOp(const Handle& input, ml::DeviceEnum device) {
  node = ::kesto::ToDeviceOp::make<0>(input_node(input), device);
}

// Builds a ToValueRangeOp node; the handle and node names differ.
MapToRangeOp::MapToRangeOp(const Handle& input, ml::ValueRangeEnum range) {
  node = ::kesto::ToValueRangeOp::make<0>(input_node(input), range);
}

ToColorOp::ToColorOp(const Handle& input, ml::ColorFormatEnum color_format) {
  node = ::kesto::ToColorOp::make<0>(input_node(input), color_format);
}

// The LAB_NORMS overload selects make<1>, while the two-argument form uses make<0>.
ToColorOp::ToColorOp(const Handle& input, ml::ColorFormatEnum color_format, ml::LAB_NORMS lab_norms) {
  node = ::kesto::ToColorOp::make<1>(input_node(input), color_format, lab_norms);
}

// All five target settings go into a single node, built with make<0>.
PrepareForHostCopyOP::PrepareForHostCopyOP(const Handle& input, ml::DataTypeEnum data_type,
                                           ml::ColorFormatEnum color_format, ml::OrderEnum tensor_order,
                                           ml::ValueRangeEnum norm, ml::DeviceEnum device) {
  node = ::kesto::PrepareForHostCopyOP::make<0>(input_node(input), data_type, color_format, tensor_order, norm,
                                                device);
}

// new_sizes is moved into the factory together with the order and colour format.
ViewOp::ViewOp(const Handle& input, std::vector<int64_t> new_sizes, ml::OrderEnum order,
               ml::ColorFormatEnum color_format) {
  node = ::kesto::ViewOp::make<0>(input_node(input), std::move(new_sizes), order, color_format);
}

// In both branches input_nodes converts every handle before make is called, so one bad handle
// throws and no node is built.
CatOp::CatOp(const std::vector<Handle>& inputs, int dimension, std::optional<ml::ColorFormatEnum> color_format) {
  if (color_format) {
    node = ::kesto::CatOp::make<0>(input_nodes(inputs), dimension, *color_format);
  } else {
    node = ::kesto::CatOp::make<1>(input_nodes(inputs), dimension);
  }
}

// Here the colour-format variant is make<1>, the opposite of CatOp.
IndexOp::IndexOp(const Handle& input, std::vector<ml::KestoIndex> indices,
                 std::optional<ml::ColorFormatEnum> color_format) {
  if (color_format) {
    node = ::kesto::IndexOp::make<1>(input_node(input), std::move(indices), *color_format);
  } else {
    node = ::kesto::IndexOp::make<0>(input_node(input), std::move(indices));
  }
}

// Four overloads pick the node variant by the type of the fill value: a handle uses make<0>,
// double make<1>, float make<2> and int make<3>. For example, 1.5 selects the double overload,
// 1.5f the float one and 1 the int one.
IndexPutOp::IndexPutOp(const Handle& input, std::vector<ml::KestoIndex> indices, const Handle& val_p) {
  node = ::kesto::IndexPutOp::make<0>(input_node(input), std::move(indices), input_node(val_p));
}
IndexPutOp::IndexPutOp(const Handle& input, std::vector<ml::KestoIndex> indices, double val_d) {
  node = ::kesto::IndexPutOp::make<1>(input_node(input), std::move(indices), val_d);
}
IndexPutOp::IndexPutOp(const Handle& input, std::vector<ml::KestoIndex> indices, float val_f) {
  node = ::kesto::IndexPutOp::make<2>(input_node(input), std::move(indices), val_f);
}
IndexPutOp::IndexPutOp(const Handle& input, std::vector<ml::KestoIndex> indices, int val_i) {
  // The int is cast to int32_t for the node's int variant.
  node = ::kesto::IndexPutOp::make<3>(input_node(input), std::move(indices), static_cast<int32_t>(val_i));
}

BracketsIndexOp::BracketsIndexOp(const Handle& input, int dimension) {
  node = ::kesto::BracketsIndexOp::make<0>(input_node(input), static_cast<int32_t>(dimension));
}

RepeatOp::RepeatOp(const Handle& input, std::vector<int64_t> sizes, ml::ColorFormatEnum color_format) {
  node = ::kesto::RepeatOp::make<0>(input_node(input), std::move(sizes), color_format);
}

PadOp::PadOp(const Handle& input, std::vector<int64_t> sizes, ml::PADDING_MODE pad_mode) {
  node = ::kesto::PadOp::make<0>(input_node(input), std::move(sizes), pad_mode);
}

GridSampleOp::GridSampleOp(const Handle& input, const Handle& grid) {
  node = ::kesto::GridSampleOp::make<0>(input_node(input), input_node(grid));
}

// number is narrowed to int32_t in the same way as the other int parameters.
MakeDivByNumberOp::MakeDivByNumberOp(const Handle& input, int number) {
  node = ::kesto::MakeDivByNumberOp::make<0>(input_node(input), static_cast<int32_t>(number));
}

ExpandOneDimNeighboursOp::ExpandOneDimNeighboursOp(const Handle& input, int size) {
  node = ::kesto::ExpandOneDimNeighboursOp::make<0>(input_node(input), static_cast<int32_t>(size));
}

// The parameter is named inputs but is a single handle.
FlipOp::FlipOp(const Handle& inputs, int dim) {
  node = ::kesto::FlipOp::make<0>(input_node(inputs), static_cast<int32_t>(dim));
}

}  // namespace kesto::ops
