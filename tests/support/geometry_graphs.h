// Graphs over every constructor of the geometry, point, feature, drawing,
// canvas and prediction normalisation node types, for round trips through
// the wire format.
#pragma once

#include <memory>
#include <vector>

#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/creation_nodes.h"
#include "computation_graph/nodes/geometry_nodes.h"

namespace kesto::testing {

// `Case` is built from a name and a builder; each call of a builder makes a new graph. The number
// in each name is the constructor index passed to `make<N>`.
template <class Case>
std::vector<Case> geometry_graphs() {
  namespace ml = ml_core;
  // Every random source is a CPU FLOAT_32 `RandOp`; only sizes, order, color format and seed vary
  // between calls.
  const auto rand = [](std::vector<int64_t> sizes, ml::OrderEnum order, ml::ColorFormatEnum format, int seed) {
    return RandOp::make<0>(std::move(sizes), order, ml::CPU, ml::FLOAT_32, format, seed);
  };
  // A 1x3x48x64 BCHW RGB image with seed 3.
  const auto picture = [=] { return rand({1, 3, 48, 64}, ml::BCHW, ml::RGB, 3); };
  // Six points in 0..40.
  const auto points = [=](int seed) { return MulOp::make<1>(rand({6, 2}, ml::BC, ml::ARBITRARY_CHANNELS, seed), 40.0); };
  // `NormPredOp` constructors 2 to 4 mix plain numbers with `FromNumberOp` nodes for the range
  // ends. The `WriteTextOp` builder captures nothing because it needs no helper.
  return {
      {"TriangulatePointsOp 0", [=] { return TriangulatePointsOp::make<0>(points(1)); }},
      {"RemoveBorderPointsOp 0", [=] { return RemoveBorderPointsOp::make<0>(points(1), points(2), 40, 40, 5); }},
      {"JitterOp 0", [=] { return JitterOp::make<0>(picture(), 3, 1, 4, ml::PAD_REFLECT, false, ml::INTERP_BILINEAR); }},
      {"DejitterOp 0", [=] { return DejitterOp::make<0>(picture(), 3, 1, 4); }},
      {"AlignImagesOp 0", [=] { return AlignImagesOp::make<0>(picture(), picture(), 0.5f, 200, 1); }},
      {"KeypointsOnImageOp 0", [=] { return KeypointsOnImageOp::make<0>(picture(), 100); }},
      {"PasteIntoCanvasOP 0", [=] { return PasteIntoCanvasOP::make<0>(rand({1, 4, 6, 8}, ml::BCHW, ml::ARGB, 4), -1, 2, 5, 10, 12, 9); }},
      {"NormPredOp 0", [=] { return NormPredOp::make<0>(picture()); }},
      {"NormPredOp 1", [=] { return NormPredOp::make<1>(picture(), 0.2, 0.8, -1.0, 1.0); }},
      {"NormPredOp 2", [=] { return NormPredOp::make<2>(picture(), FromNumberOp::make<0>(0.1, ml::CPU), FromNumberOp::make<0>(0.9, ml::CPU), FromNumberOp::make<0>(0.0, ml::CPU), FromNumberOp::make<0>(2.0, ml::CPU)); }},
      {"NormPredOp 3", [=] { return NormPredOp::make<3>(picture(), FromNumberOp::make<0>(0.1, ml::CPU), FromNumberOp::make<0>(0.9, ml::CPU), 0.0, 1.0); }},
      {"NormPredOp 4", [=] { return NormPredOp::make<4>(picture(), 0.0, 1.0, FromNumberOp::make<0>(-1.0, ml::CPU), FromNumberOp::make<0>(1.0, ml::CPU)); }},
      {"WriteTextOp 0", [] { return WriteTextOp::make<0>(std::string("hi"), 160, 120); }},
      {"DrawPointsOp 0", [=] { return DrawPointsOp::make<0>(picture(), points(1), 40.0f, 40.0f, 2); }},
      {"DrawRectanglesOp 0", [=] { return DrawRectanglesOp::make<0>(picture(), MulOp::make<1>(rand({2, 4}, ml::BC, ml::ARBITRARY_CHANNELS, 5), 40.0), 255, 0, 0, 1); }},
      {"DrawKeypointsOp 0", [=] { return DrawKeypointsOp::make<0>(picture(), points(1), 2); }},
  };
}

}  // namespace kesto::testing
