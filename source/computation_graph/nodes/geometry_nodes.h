// Nodes of image geometry, point sets, features, drawing and canvas
// pasting, and the prediction normalisation node.
#pragma once

#include <cstdint>
#include <string>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/tags.h"

namespace kesto {

// Delaunay triangles of an N x 2 point list as T x 3 INT_32 indices.
class TriangulatePointsOp final : public Node<TriangulatePointsOp, model_graph_nodes::TriangulatePointsOp> {
 public:
  Param<NodePtr> points;

  static constexpr auto params() { return param_list(&Self::points); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::points)); }
  KESTO_NODE_RUN;
};

// Drops corresponding point pairs of which either point is near the border.
class RemoveBorderPointsOp final : public Node<RemoveBorderPointsOp, model_graph_nodes::RemoveBorderPointsOp> {
 public:
  Param<NodePtr> input_0;
  Param<NodePtr> input_1;
  Param<int32_t> max_w;
  Param<int32_t> max_h;
  Param<int32_t> border;

  static constexpr auto params() {
    return param_list(&Self::input_0, &Self::input_1, &Self::max_w, &Self::max_h, &Self::border);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input_0, &Self::input_1, &Self::max_w, &Self::max_h, &Self::border));
  }
  KESTO_NODE_RUN;
};

// Shifts an image by uneven padding (built only by the node factory).
class JitterOp final : public Node<JitterOp, model_graph_nodes::JitterOp> {
 public:
  Param<NodePtr> inputs;
  Param<int32_t> rand_0;
  Param<int32_t> rand_1;
  Param<int32_t> max_extension;
  Param<ml_core::PADDING_MODE> padding_mode;
  Param<bool> keep_size;
  Param<ml_core::Interpolation> interpolation;

  static constexpr auto params() {
    return param_list(&Self::inputs, &Self::rand_0, &Self::rand_1, &Self::max_extension, &Self::padding_mode,
                      &Self::keep_size, &Self::interpolation);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::inputs, &Self::rand_0, &Self::rand_1, &Self::max_extension, &Self::padding_mode,
                           &Self::keep_size, &Self::interpolation));
  }
  KESTO_NODE_RUN;
};

// Crops a jitter's margin away again (built only by the node factory).
class DejitterOp final : public Node<DejitterOp, model_graph_nodes::DejitterOp> {
 public:
  Param<NodePtr> inputs;
  Param<int32_t> rand_0;
  Param<int32_t> rand_1;
  Param<int32_t> max_extension;

  static constexpr auto params() {
    return param_list(&Self::inputs, &Self::rand_0, &Self::rand_1, &Self::max_extension);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::inputs, &Self::rand_0, &Self::rand_1, &Self::max_extension));
  }
  KESTO_NODE_RUN;
};

// Warps `to_warp` onto `ref` by ORB features and a homography.
class AlignImagesOp final : public Node<AlignImagesOp, model_graph_nodes::AlignImagesOp> {
 public:
  Param<NodePtr> to_warp;
  Param<NodePtr> ref;
  Param<float> percentage_of_matches;
  Param<int32_t> max_matches;
  Param<int32_t> min_matches;

  static constexpr auto params() {
    return param_list(&Self::to_warp, &Self::ref, &Self::percentage_of_matches, &Self::max_matches,
                      &Self::min_matches);
  }
  static constexpr auto ctors() {
    return ctor_list(
        takes(&Self::to_warp, &Self::ref, &Self::percentage_of_matches, &Self::max_matches, &Self::min_matches));
  }
  KESTO_NODE_RUN;
};

// ORB keypoints drawn onto the image.
class KeypointsOnImageOp final : public Node<KeypointsOnImageOp, model_graph_nodes::KeypointsOnImageOp> {
 public:
  Param<NodePtr> input;
  Param<int32_t> max_matches;

  static constexpr auto params() { return param_list(&Self::input, &Self::max_matches); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::input, &Self::max_matches)); }
  KESTO_NODE_RUN;
};

// A 4-channel image placed into a zero canvas.
class PasteIntoCanvasOP final : public Node<PasteIntoCanvasOP, model_graph_nodes::PasteIntoCanvasOP> {
 public:
  Param<NodePtr> input;
  Param<int32_t> top;
  Param<int32_t> left;
  Param<int32_t> bottom;
  Param<int32_t> right;
  Param<int32_t> canvas_width;
  Param<int32_t> canvas_height;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::top, &Self::left, &Self::bottom, &Self::right, &Self::canvas_width,
                      &Self::canvas_height);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::top, &Self::left, &Self::bottom, &Self::right, &Self::canvas_width,
                           &Self::canvas_height));
  }
  // The input's description as the four-channel BCHW ZERO_TO_ONE canvas.
  void init_element_options();
  KESTO_NODE_RUN;
};

// Linear remapping from a source range onto a target range; each bound a
// number or a node. Index 0 maps the input's own extremes onto 0..1.
class NormPredOp final : public Node<NormPredOp, model_graph_nodes::NormPredOp> {
 public:
  Param<NodePtr> input;
  Param<double> from_min_d;
  Param<double> from_max_d;
  Param<double> to_min_d;
  Param<double> to_max_d;
  Param<NodePtr> from_min_n;
  Param<NodePtr> from_max_n;
  Param<NodePtr> to_min_n;
  Param<NodePtr> to_max_n;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::from_min_d, &Self::from_max_d, &Self::to_min_d, &Self::to_max_d,
                      &Self::from_min_n, &Self::from_max_n, &Self::to_min_n, &Self::to_max_n);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input),                                                                     // 0
                     takes(&Self::input, &Self::from_min_d, &Self::from_max_d, &Self::to_min_d, &Self::to_max_d),  // 1
                     takes(&Self::input, &Self::from_min_n, &Self::from_max_n, &Self::to_min_n, &Self::to_max_n),  // 2
                     takes(&Self::input, &Self::from_min_n, &Self::from_max_n, &Self::to_min_d, &Self::to_max_d),  // 3
                     takes(&Self::input, &Self::from_min_d, &Self::from_max_d, &Self::to_min_n, &Self::to_max_n));
  }
  // The first child's description; ZERO_TO_ONE when the target is 0..1.
  void init_element_options();
  KESTO_NODE_RUN;
};

// White text on a new black image.
class WriteTextOp final : public Node<WriteTextOp, model_graph_nodes::WriteTextOp> {
 public:
  Param<std::string> text;
  Param<int32_t> width;
  Param<int32_t> height;

  static constexpr auto params() { return param_list(&Self::text, &Self::width, &Self::height); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::text, &Self::width, &Self::height)); }
  // [1, 3, height, width] RGB bytes in ZERO_TO_255, as the run makes them.
  void init_element_options();
  KESTO_NODE_RUN;
};

// Soft marks added at a list of points.
class DrawPointsOp final : public Node<DrawPointsOp, model_graph_nodes::DrawPointsOp> {
 public:
  Param<NodePtr> input;
  Param<NodePtr> points;
  Param<float> max_w;
  Param<float> max_h;
  Param<int32_t> downscale;

  static constexpr auto params() {
    return param_list(&Self::input, &Self::points, &Self::max_w, &Self::max_h, &Self::downscale);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::input, &Self::points, &Self::max_w, &Self::max_h, &Self::downscale));
  }
  KESTO_NODE_RUN;
};

// Boxes drawn into an RGB or ARGB image.
class DrawRectanglesOp final : public Node<DrawRectanglesOp, model_graph_nodes::DrawRectanglesOp> {
 public:
  Param<NodePtr> img;
  Param<NodePtr> bounding_boxes;
  Param<int32_t> r;
  Param<int32_t> g;
  Param<int32_t> b;
  Param<int32_t> thickness;

  static constexpr auto params() {
    return param_list(&Self::img, &Self::bounding_boxes, &Self::r, &Self::g, &Self::b, &Self::thickness);
  }
  static constexpr auto ctors() {
    return ctor_list(takes(&Self::img, &Self::bounding_boxes, &Self::r, &Self::g, &Self::b, &Self::thickness));
  }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Cross markers drawn at keypoints on an enlarged copy, shrunk back.
class DrawKeypointsOp final : public Node<DrawKeypointsOp, model_graph_nodes::DrawKeypointsOp> {
 public:
  Param<NodePtr> img;
  Param<NodePtr> keypoints;
  Param<int32_t> upscale;

  static constexpr auto params() { return param_list(&Self::img, &Self::keypoints, &Self::upscale); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::img, &Self::keypoints, &Self::upscale)); }
  KESTO_NODE_RUN;
};

}  // namespace kesto
