/*
 * Defines the constructors of the resampling, normalisation and filter handles. Each one builds a
 * node of the same-named class in namespace kesto through make<0>. Input handles are checked by
 * input_node, which throws for a null or empty handle. Constructors with two inputs check both
 * before the node is built. LutCubeOp and CVMatFromRGBOp take no input and build source nodes from
 * their numbers alone.
 */
#include "computation_graph/ops/filter_ops.h"

#include "computation_graph/nodes/filter_nodes.h"
#include "computation_graph/nodes/resampling_nodes.h"
#include "computation_graph/ops/graph_inputs.h"

namespace kesto::ops {

Interpolate2DOp::Interpolate2DOp(std::shared_ptr<BaseOp> input, int height, int width,
                                 ml_core::Interpolation interpolation, bool align_corners, bool antialias) {
  // Height is passed before width here, the reverse of CVMatFromRGBOp.
  node = ::kesto::Interpolate2DOp::make<0>(input_node(input), height, width, interpolation, align_corners, antialias);
}

NormalizeImagenetOp::NormalizeImagenetOp(std::shared_ptr<BaseOp> input) {
  node = ::kesto::NormalizeImagenetOp::make<0>(input_node(input));
}

UnpremulOp::UnpremulOp(std::shared_ptr<BaseOp> input) { node = ::kesto::UnpremulOp::make<0>(input_node(input)); }

ColorizeOp::ColorizeOp(std::shared_ptr<BaseOp> img, int cv_color_map) {
  node = ::kesto::ColorizeOp::make<0>(input_node(img), cv_color_map);
}

// Both the image and the vectors are checked as graph inputs; the four numbers are fixed in the
// node.
VectorBlurForward::VectorBlurForward(std::shared_ptr<BaseOp> img, std::shared_ptr<BaseOp> vectors, int samples,
                                     int upres, double count_fac, double filter_percentage) {
  node = ::kesto::VectorBlurForward::make<0>(input_node(img), input_node(vectors), samples, upres, count_fac,
                                             filter_percentage);
}

LutCubeOp::LutCubeOp(int size) { node = ::kesto::LutCubeOp::make<0>(size); }

CVMatFromRGBOp::CVMatFromRGBOp(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  node = ::kesto::CVMatFromRGBOp::make<0>(width, height, r, g, b);
}

DilateOp::DilateOp(std::shared_ptr<BaseOp> input, int size) {
  node = ::kesto::DilateOp::make<0>(input_node(input), size);
}

GaussianBlurOp::GaussianBlurOp(std::shared_ptr<BaseOp> input, int size) {
  node = ::kesto::GaussianBlurOp::make<0>(input_node(input), size);
}

// The canvas is the node's first input and the image with alpha its second, in the order of the
// parameters.
AlphaOverOp::AlphaOverOp(std::shared_ptr<BaseOp> canvas, std::shared_ptr<BaseOp> input_with_alpha) {
  node = ::kesto::AlphaOverOp::make<0>(input_node(canvas), input_node(input_with_alpha));
}

}  // namespace kesto::ops
