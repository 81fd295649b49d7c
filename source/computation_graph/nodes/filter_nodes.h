// Nodes that filter an image or generate one: colour maps, motion blur,
// sequence smoothing, the identity lookup table, solid colour, grey-level
// dilation, Gaussian blur and alpha compositing. Each has one constructor
// (index 0).
#pragma once

#include <cstdint>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

// An image with 1 or 3 channels mapped through an OpenCV colour map
// (cv_color_map is OpenCV's colour map number).
class ColorizeOp final : public Node<ColorizeOp, model_graph_nodes::ColorizeOp> {
 public:
  Param<NodePtr> img;
  Param<int32_t> cv_color_map;

  static constexpr auto params() { return param_list(&Self::img, &Self::cv_color_map); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::img, &Self::cv_color_map)); }
  // A 1 x 3 x H x W RGB image on the CPU in the input's type and range.
  void init_element_options();
  KESTO_NODE_RUN;
};

// Motion blur of `img` along the per-pixel field `vectors`; `upres` is
// carried but unused.
class VectorBlurForward final : public Node<VectorBlurForward, model_graph_nodes::VectorBlurForward> {
 public:
  Param<NodePtr> img;
  Param<NodePtr> vectors;
  Param<int32_t> samples;
  Param<int32_t> upres;
  Param<double> count_fac;
  Param<double> filter_percentage;

  static constexpr auto params() {
    return param_list(&Self::img, &Self::vectors, &Self::samples, &Self::upres, &Self::count_fac,
                      &Self::filter_percentage);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::img, &Self::vectors, &Self::samples, &Self::upres, &Self::count_fac,
                           &Self::filter_percentage));
  }
  // The image's description as FLOAT_32 in BCHW.
  void init_element_options();
  KESTO_NODE_RUN;
};

// Gaussian smoothing of a [T, N, 2] tensor along T (built only by the node
// factory).
class Smooth1D2ChannelsOp final : public Node<Smooth1D2ChannelsOp, model_graph_nodes::Smooth1D2ChannelsOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> width;

  static constexpr auto params() { return param_list(&Self::input, &Self::width); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::width)); }
  // The input's description tagged CHW.
  void init_element_options();
  KESTO_NODE_RUN;
};

// The identity 3D lookup table of `size` points per axis as an image batch.
class LutCubeOp final : public Node<LutCubeOp, model_graph_nodes::LutCubeOp> {
 public:
  Param<int32_t> size;

  static constexpr auto params() { return param_list(&Self::size); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::size)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// A height x width image of one colour, values 0..255 as FLOAT_32.
class CVMatFromRGBOp final : public Node<CVMatFromRGBOp, model_graph_nodes::CVMatFromRGBOp> {
 public:
  Param<int32_t> width;
  Param<int32_t> height;
  Param<uint8_t> r;
  Param<uint8_t> g;
  Param<uint8_t> b;

  static constexpr auto params() { return param_list(&Self::width, &Self::height, &Self::r, &Self::g, &Self::b); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::width, &Self::height, &Self::r, &Self::g, &Self::b)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Square maximum filter of edge `size` over the last two dimensions; a
// negative size takes the minimum instead.
class DilateOp final : public Node<DilateOp, model_graph_nodes::DilateOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> size;

  static constexpr auto params() { return param_list(&Self::input, &Self::size); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::size)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Separable Gaussian blur with 2 * (size / 2) + 1 taps.
class GaussianBlurOp final : public Node<GaussianBlurOp, model_graph_nodes::GaussianBlurOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> size;

  static constexpr auto params() { return param_list(&Self::input, &Self::size); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::size)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// `input_with_alpha` composited over `canvas` with straight alpha.
class AlphaOverOp final : public Node<AlphaOverOp, model_graph_nodes::AlphaOverOp> {
 public:
  Param<NodePtr> canvas;
  Param<NodePtr> input_with_alpha;

  static constexpr auto params() { return param_list(&Self::canvas, &Self::input_with_alpha); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::canvas, &Self::input_with_alpha)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
