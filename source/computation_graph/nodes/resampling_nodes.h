// Nodes that resample or renormalise an image tensor. Each has one
// constructor (index 0).
#pragma once

#include <cstdint>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/tags.h"

namespace kesto {

// Resizes by a scale factor (built only by the node factory).
class InterpolateOp final : public Node<InterpolateOp, model_graph_nodes::InterpolateOp> {
 public:
  Param<NodePtr> input;
  Param<double> fac;
  Param<ml_core::Interpolation> interpolation;
  Param<bool> align_corners;
  Param<bool> antialias;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::fac, &Self::interpolation, &Self::align_corners, &Self::antialias);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::fac, &Self::interpolation, &Self::align_corners, &Self::antialias));
  }
  // The input's description with its height and width scaled as the run
  // scales them.
  void init_element_options();
  KESTO_NODE_RUN;
};

// Resizes to a given height and width.
class Interpolate2DOp final : public Node<Interpolate2DOp, model_graph_nodes::Interpolate2DOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> height;
  Param<int32_t> width;
  Param<ml_core::Interpolation> interpolation;
  Param<bool> align_corners;
  Param<bool> antialias;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::height, &Self::width, &Self::interpolation, &Self::align_corners,
                      &Self::antialias);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::height, &Self::width, &Self::interpolation, &Self::align_corners,
                           &Self::antialias));
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// 2x - 1 (built only by the node factory); the value range tag is kept.
class NormalizeMinusOneOneOp final : public Node<NormalizeMinusOneOneOp, model_graph_nodes::NormalizeMinusOneOneOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// ImageNet mean and deviation per colour channel of a ZERO_TO_ONE image.
class NormalizeImagenetOp final : public Node<NormalizeImagenetOp, model_graph_nodes::NormalizeImagenetOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  // The input's description in the IMAGENET range.
  void init_element_options();
  KESTO_NODE_RUN;
};

// Divides the colour channels of an alpha-first BCHW image by its alpha.
class UnpremulOp final : public Node<UnpremulOp, model_graph_nodes::UnpremulOp> {
 public:
  Param<NodePtr> input;

  static constexpr auto params() { return param_list(&Self::input); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
