// Graph-building classes of the resampling, normalisation and image filter
// nodes. InterpolateOp, NormalizeMinusOneOneOp and Smooth1D2ChannelsOp have
// none: only the node factory builds them.
#pragma once

#include <memory>

#include "computation_graph/ops/base_op.h"
#include "ml_core/tags.h"

namespace kesto::ops {

// Takes height before width, while CVMatFromRGBOp and WriteTextOp take width first.
class Interpolate2DOp : public BaseOp {
 public:
  Interpolate2DOp(std::shared_ptr<BaseOp> input, int height, int width, ml_core::Interpolation interpolation,
                  bool align_corners, bool antialias);
};

class NormalizeImagenetOp : public BaseOp {
 public:
  explicit NormalizeImagenetOp(std::shared_ptr<BaseOp> input);
};

class UnpremulOp : public BaseOp {
 public:
  explicit UnpremulOp(std::shared_ptr<BaseOp> input);
};

// cv_color_map is an int forwarded to the node unchanged; the constructor itself does no range
// check on it.
class ColorizeOp : public BaseOp {
 public:
  ColorizeOp(std::shared_ptr<BaseOp> img, int cv_color_map);
};

// Two graph inputs, the image and the vectors, plus four numbers fixed at build time.
class VectorBlurForward : public BaseOp {
 public:
  VectorBlurForward(std::shared_ptr<BaseOp> img, std::shared_ptr<BaseOp> vectors, int samples, int upres,
                    double count_fac, double filter_percentage);
};

// Builds a source node from size alone, with no graph input.
class LutCubeOp : public BaseOp {
 public:
  explicit LutCubeOp(int size);
};

// Each colour channel is an unsigned char, so it lies in 0..255; DrawRectangles takes its channels
// as int instead.
class CVMatFromRGBOp : public BaseOp {
 public:
  CVMatFromRGBOp(int width, int height, unsigned char r, unsigned char g, unsigned char b);
};

// size is forwarded unchanged, as it is for GaussianBlurOp.
class DilateOp : public BaseOp {
 public:
  DilateOp(std::shared_ptr<BaseOp> input, int size);
};

class GaussianBlurOp : public BaseOp {
 public:
  GaussianBlurOp(std::shared_ptr<BaseOp> input, int size);
};

class AlphaOverOp : public BaseOp {
 public:
  AlphaOverOp(std::shared_ptr<BaseOp> canvas, std::shared_ptr<BaseOp> input_with_alpha);
};

}  // namespace kesto::ops
