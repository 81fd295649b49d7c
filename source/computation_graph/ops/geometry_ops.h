// Graph-building classes of the geometry, point, feature, drawing, canvas
// and prediction normalisation nodes. JitterOp and DejitterOp have none:
// only the node factory builds them.
#pragma once

#include <memory>
#include <string>

#include "computation_graph/ops/base_op.h"

namespace kesto::ops {

class TriangulatePointsOp : public BaseOp {
 public:
  explicit TriangulatePointsOp(std::shared_ptr<BaseOp> points);
};

// input_0 and input_1 are ordered, so swapping them swaps which node feeds which input of the
// built node.
class RemoveBorderPointsOp : public BaseOp {
 public:
  RemoveBorderPointsOp(std::shared_ptr<BaseOp> input_0, std::shared_ptr<BaseOp> input_1, int max_w, int max_h,
                       int border);
};

// to_warp becomes the first node input and ref the second.
class AlignImagesOp : public BaseOp {
 public:
  AlignImagesOp(std::shared_ptr<BaseOp> to_warp, std::shared_ptr<BaseOp> ref, float percentage_of_matches,
                int max_matches, int min_matches);
};

class KeypointsOnImageOp : public BaseOp {
 public:
  KeypointsOnImageOp(std::shared_ptr<BaseOp> input, int max_matches);
};

// The four edge numbers come in top, left, bottom, right order, followed by the canvas width and
// height.
class PasteIntoCanvasOP : public BaseOp {
 public:
  PasteIntoCanvasOP(std::shared_ptr<BaseOp> input, int top, int left, int bottom, int right, int canvas_width,
                    int canvas_height);
};

class NormalizeToZeroOneOP : public BaseOp {
 public:
  // The input's own extremes onto 0..1.
  explicit NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input);
  // from_min..from_max onto 0..1.
  NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, double from_min, double from_max);
  // The general numeric form; the two-bound overload is this form with to_min 0 and to_max 1.
  NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, double from_min, double from_max, double to_min,
                       double to_max);
  // The from bounds come from other handles and are checked as graph inputs; the to bounds stay
  // numbers.
  NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> from_min,
                       std::shared_ptr<BaseOp> from_max, double to_min, double to_max);
  // The reverse mix: numeric from bounds, with the to bounds taken from handles.
  NormalizeToZeroOneOP(std::shared_ptr<BaseOp> input, double from_min, double from_max,
                       std::shared_ptr<BaseOp> to_min, std::shared_ptr<BaseOp> to_max);
  // Out of line, so the library exports them: the copy shares the node.
  NormalizeToZeroOneOP(const NormalizeToZeroOneOP& other);
  ~NormalizeToZeroOneOP();
};

class WriteTextOp : public BaseOp {
 public:
  WriteTextOp(std::string text, int width, int height);
};

// max_w and max_h are floats here, while RemoveBorderPointsOp takes them as ints.
class DrawPointsOp : public BaseOp {
 public:
  DrawPointsOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> points, float max_w, float max_h,
               int downscale);
};

// Its colour channels are ints, not unsigned char as in CVMatFromRGBOp.
class DrawRectangles : public BaseOp {
 public:
  DrawRectangles(std::shared_ptr<BaseOp> img, std::shared_ptr<BaseOp> bounding_boxes, int r, int g, int b,
                 int thickness);
};

// upscale is an int forwarded to the node unchanged.
class DrawKeypointsOp : public BaseOp {
 public:
  DrawKeypointsOp(std::shared_ptr<BaseOp> img, std::shared_ptr<BaseOp> keypoints, int upscale);
};

}  // namespace kesto::ops
