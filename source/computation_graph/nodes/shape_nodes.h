// Nodes that reshape, enlarge, select, join or mirror tensors without
// computing new values.
#pragma once

#include <cstdint>
#include <vector>

#include "computation_graph/node_member_wire.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/kesto_index.h"
#include "ml_core/tags.h"

namespace kesto {

// Mirrors the right and bottom borders outwards until height and width are
// multiples of `number` (at least 1).
class MakeDivByNumberOp final : public Node<MakeDivByNumberOp, model_graph_nodes::MakeDivByNumberOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> number;

  static constexpr auto params() { return param_list(&Self::input, &Self::number); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::number)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Samples `input` at the positions of `grid` (coordinates -1..1, BHWC with
// two channels, or a CHW grid of two planes); the result has the grid's
// height and width.
class GridSampleOp final : public Node<GridSampleOp, model_graph_nodes::GridSampleOp> {
 public:
  Param<NodePtr> input;
  Param<NodePtr> grid;

  static constexpr auto params() { return param_list(&Self::input, &Self::grid); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::grid)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// One side (0 left, 1 top, 2 right, 3 bottom; other codes change nothing)
// grown by `width` mirrored lines, at most the image's own extent.
class ExtendMirrorOp final : public Node<ExtendMirrorOp, model_graph_nodes::ExtendMirrorOp> {
 public:
  Param<NodePtr> input;
  Param<uint32_t> direction;
  Param<int32_t> width;

  static constexpr auto params() { return param_list(&Self::input, &Self::direction, &Self::width); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::direction, &Self::width)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// As ExtendMirrorOp, with copies of the edge line.
class ExtendRepeatOp final : public Node<ExtendRepeatOp, model_graph_nodes::ExtendRepeatOp> {
 public:
  Param<NodePtr> input;
  Param<uint32_t> direction;
  Param<int32_t> width;

  static constexpr auto params() { return param_list(&Self::input, &Self::direction, &Self::width); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::direction, &Self::width)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Pads in order BCHW: the first pair of `sizes` pads the width (before,
// after), then height, channels, batch.
class PadOp final : public Node<PadOp, model_graph_nodes::PadOp> {
 public:
  Param<NodePtr> input;
  Param<std::vector<int64_t>> sizes;
  Param<ml_core::PADDING_MODE> pad_mode;

  static constexpr auto params() { return param_list(&Self::input, &Self::sizes, &Self::pad_mode); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::sizes, &Self::pad_mode)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Tiles the tensor: one count per dimension of its order.
class RepeatOp final : public Node<RepeatOp, model_graph_nodes::RepeatOp> {
 public:
  Param<NodePtr> input;
  Param<std::vector<int64_t>> sizes;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() { return param_list(&Self::input, &Self::sizes, &Self::color_format); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::sizes, &Self::color_format)); }
  void init_element_options();
  void validate() override;
  KESTO_NODE_RUN;
};

// Every value v becomes v - size, ..., v + size, flattened.
class ExpandOneDimNeighboursOp final
    : public Node<ExpandOneDimNeighboursOp, model_graph_nodes::ExpandOneDimNeighboursOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> size;

  static constexpr auto params() { return param_list(&Self::input, &Self::size); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::size)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Entry `dimension` of the outermost dimension.
class BracketsIndexOp final : public Node<BracketsIndexOp, model_graph_nodes::BracketsIndexOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> dimension;

  static constexpr auto params() { return param_list(&Self::input, &Self::dimension); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::dimension)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

class ViewOp final : public Node<ViewOp, model_graph_nodes::ViewOp> {
 public:
  Param<NodePtr> input;
  Param<std::vector<int64_t>> new_sizes;
  Param<ml_core::OrderEnum> order;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() { return param_list(&Self::input, &Self::new_sizes, &Self::order, &Self::color_format); }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::new_sizes, &Self::order, &Self::color_format));
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// A list holding the one input tensor.
class MakeTensorListOp final : public Node<MakeTensorListOp, model_graph_nodes::MakeTensorListOp> {
 public:
  Param<NodePtr> inputs;

  static constexpr auto params() { return param_list(&Self::inputs); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::inputs)); }
  KESTO_NODE_RUN;
};

// Joins the inputs along `dimension` of the first input's order, in its
// element type, device, value range and order.
class CatOp final : public Node<CatOp, model_graph_nodes::CatOp> {
 public:
  Param<NodeList> inputs;
  Param<int32_t> dimension;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() { return param_list(&Self::inputs, &Self::dimension, &Self::color_format); }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::inputs, &Self::dimension, &Self::color_format),  // 0
                     takes(&Self::inputs, &Self::dimension));                      // 1
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

class FlipOp final : public Node<FlipOp, model_graph_nodes::FlipOp> {
 public:
  Param<NodePtr> inputs;
  Param<int32_t> dim;

  static constexpr auto params() { return param_list(&Self::inputs, &Self::dim); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::inputs, &Self::dim)); }
  KESTO_NODE_RUN;
};

// Mirrors the image left to right, whatever its order.
class FlipLROp final : public Node<FlipLROp, model_graph_nodes::FlipLROp> {
 public:
  Param<NodePtr> inputs;

  static constexpr auto params() { return param_list(&Self::inputs); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::inputs)); }
  KESTO_NODE_RUN;
};

// The tensor library's indexing with one entry per leading dimension; node
// entries are evaluated when the node runs.
class IndexOp final : public Node<IndexOp, model_graph_nodes::IndexOp> {
 public:
  Param<NodePtr> input;
  Param<std::vector<ml_core::KestoIndex>> indices;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() { return param_list(&Self::input, &Self::indices, &Self::color_format); }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::indices),                        // 0
                     takes(&Self::input, &Self::indices, &Self::color_format));  // 1
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Writes a tensor or a number at the places the index list selects (integer
// and tensor entries clamped to the description's sizes), into a copy of the
// input: the input's own value is left as it was.
class IndexPutOp final : public Node<IndexPutOp, model_graph_nodes::IndexPutOp> {
 public:
  Param<NodePtr> input;
  Param<std::vector<ml_core::KestoIndex>> indices;
  Param<NodePtr> val_p;
  Param<double> val_d;
  Param<float> val_f;
  Param<int32_t> val_i;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::indices, &Self::val_p, &Self::val_d, &Self::val_f, &Self::val_i);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::indices, &Self::val_p),   // 0
                     takes(&Self::input, &Self::indices, &Self::val_d),   // 1
                     takes(&Self::input, &Self::indices, &Self::val_f),   // 2
                     takes(&Self::input, &Self::indices, &Self::val_i));  // 3
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
