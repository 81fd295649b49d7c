/*
 * Defines the constructors of the geometry, drawing, canvas and normalisation handles. Each one
 * builds a node of a class in namespace kesto and keeps it in the inherited node pointer. Input
 * handles go through input_node, so a null or empty handle throws before any node is made.
 * NormalizeToZeroOneOP is the only class here with several constructors. All of them build a
 * NormPredOp node, and the make index picks the variant: 0 uses the input's own range, 1 uses
 * numeric bounds, and 3 and 4 are used when the from or to bounds come from other handles.
 */
#include "computation_graph/ops/geometry_ops.h"

#include <utility>

#include "computation_graph/nodes/geometry_nodes.h"
#include "computation_graph/ops/graph_inputs.h"

namespace kesto::ops {

TriangulatePointsOp::TriangulatePointsOp(std::shared_ptr<BaseOp> points) {
  node = ::kesto::TriangulatePointsOp::make<0>(input_node(points));
}

// input_0 and input_1 are passed to the node in that order; max_w, max_h and border are fixed
// numbers.
RemoveBorderPointsOp::RemoveBorderPointsOp(std::shared_ptr<BaseOp> input_0, std::shared_ptr<BaseOp> input_1,
                                           int max_w, int max_h, int border) {
  node = ::kesto::RemoveBorderPointsOp::make<0>(input_node(input_0), input_node(input_1), max_w, max_h, border);
}

// to_warp is the node's first input and ref its second; percentage_of_matches is a float, followed
// by max_matches and then min_matches.
AlignImagesOp::AlignImagesOp(std::shared_ptr<BaseOp> to_warp, std::shared_ptr<BaseOp> ref,
                             float percentage_of_matches, int max_matches, int min_matches) {
  node = ::kesto::AlignImagesOp::make<0>(input_node(to_warp), input_node(ref), percentage_of_matches, max_matches,
                                         min_matches);
}

KeypointsOnImageOp::KeypointsOnImageOp(std::shared_ptr<BaseOp> input, int max_matches) {
  node = ::kesto::KeypointsOnImageOp::make<0>(input_node(input), max_matches);
}

PasteIntoCanvasOP::PasteIntoCanvasOP(std::shared_ptr<BaseOp> input, int top, int left, int bottom, int right,
                                     int canvas_width, int canvas_height) {
  node = ::kesto::PasteIntoCanvasOP::make<0>(input_node(input), top, left, bottom, right, canvas_width,
                                             canvas_height);
}

NormalizeToZeroOneOP::NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input) {
  // The node class is NormPredOp, not a class named after the handle.
  node = ::kesto::NormPredOp::make<0>(input_node(input));
}

NormalizeToZeroOneOP::NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, double from_min, double from_max) {
  // Fills in 0.0 and 1.0 as the target bounds, so this overload builds the same node as the
  // five-number overload called with to_min 0 and to_max 1.
  node = ::kesto::NormPredOp::make<1>(input_node(input), from_min, from_max, 0.0, 1.0);
}

NormalizeToZeroOneOP::NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, double from_min, double from_max,
                                           double to_min, double to_max) {
  node = ::kesto::NormPredOp::make<1>(input_node(input), from_min, from_max, to_min, to_max);
}

NormalizeToZeroOneOP::NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> from_min,
                                           std::shared_ptr<BaseOp> from_max, double to_min, double to_max) {
  // make<3>: the from bounds are nodes, checked by input_node like the input, while the to bounds
  // stay numbers.
  node = ::kesto::NormPredOp::make<3>(input_node(input), input_node(from_min), input_node(from_max), to_min, to_max);
}

NormalizeToZeroOneOP::NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, double from_min, double from_max,
                                           std::shared_ptr<BaseOp> to_min, std::shared_ptr<BaseOp> to_max) {
  // make<4> is the mirror case, with numeric from bounds and node to bounds.
  node = ::kesto::NormPredOp::make<4>(input_node(input), from_min, from_max, input_node(to_min), input_node(to_max));
}

// Defaulted out of line; a copy shares the node with the original.
NormalizeToZeroOneOP::NormalizeToZeroOneOP(const NormalizeToZeroOneOP& other) = default;
NormalizeToZeroOneOP::~NormalizeToZeroOneOP() = default;

// Takes no graph input; the text is moved into the node.
WriteTextOp::WriteTextOp(std::string text, int width, int height) {
  node = ::kesto::WriteTextOp::make<0>(std::move(text), width, height);
}

DrawPointsOp::DrawPointsOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> points, float max_w, float max_h,
                           int downscale) {
  node = ::kesto::DrawPointsOp::make<0>(input_node(input), input_node(points), max_w, max_h, downscale);
}

// The handle drops the Op suffix that its node class DrawRectanglesOp has; r, g and b are ints,
// passed as they are.
DrawRectangles::DrawRectangles(std::shared_ptr<BaseOp> img, std::shared_ptr<BaseOp> bounding_boxes, int r, int g,
                               int b, int thickness) {
  node = ::kesto::DrawRectanglesOp::make<0>(input_node(img), input_node(bounding_boxes), r, g, b, thickness);
}

DrawKeypointsOp::DrawKeypointsOp(std::shared_ptr<BaseOp> img, std::shared_ptr<BaseOp> keypoints, int upscale) {
  node = ::kesto::DrawKeypointsOp::make<0>(input_node(img), input_node(keypoints), upscale);
}

}  // namespace kesto::ops
