// Graphs that use every constructor of every node type both engine libraries
// share, for round trips through the wire format. Each builds fresh nodes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/creation_nodes.h"
#include "computation_graph/nodes/filter_nodes.h"
#include "computation_graph/nodes/reduction_nodes.h"
#include "computation_graph/nodes/resampling_nodes.h"
#include "computation_graph/nodes/unary_nodes.h"
#include "computation_graph/nodes/value_nodes.h"
#include "geometry_graphs.h"
#include "host_road_graphs.h"

namespace kesto::testing {

// One named graph for a round trip. `build` is a factory rather than a node, so every call makes
// new nodes, and a decoded graph can be checked against a freshly built one instead of the object
// it was encoded from.
struct GraphCase {
  // The label. In the basic list it is the node type plus the index passed to make<N>, e.g. "AddOp
  // 2" for the third constructor; shared-input cases get a short description instead.
  std::string what;
  std::function<NodePtr()> build;
  // Equality asks for the very same memory object, which a rebuilt graph
  // cannot hold.
  bool compares_by_identity = false;
};

// A seeded 1x3x4x4 RGB image in [0, 1).
inline NodePtr image() {
  // Every call passes the same shape, layout, device, type, colour order and seed 7. Two calls
  // therefore give two distinct nodes built with identical arguments, which is why shared-input
  // cases must reuse one result rather than call this twice.
  return RandOp::make<0>(std::vector<int64_t>{1, 3, 4, 4}, ml_core::BCHW, ml_core::CPU, ml_core::FLOAT_32,
                         ml_core::RGB, 7);
}

// A seeded 1x4x4x4 ARGB image in [0, 1).
inline NodePtr argb_image() {
  // Four channels to match ARGB, with seed 11 instead of image()'s 7. UnpremulOp and AlphaOverOp
  // use it as their alpha-carrying input.
  return RandOp::make<0>(std::vector<int64_t>{1, 4, 4, 4}, ml_core::BCHW, ml_core::CPU, ml_core::FLOAT_32,
                         ml_core::ARGB, 11);
}

// k diamonds stacked: each level adds two nodes that both read the level
// below, and a node that reads both.
inline NodePtr diamond_ladder(int k) {
  // The first node is the image. Each loop pass adds three nodes, so k levels give 1 + 3k nodes;
  // for example, 30 levels give 91.
  NodePtr top = image();
  for (int i = 0; i < k; ++i) {
    // Both a and b read the same `top`, so each level doubles the number of paths down to the
    // image: k levels give 2^k paths while the node count grows only linearly.
    NodePtr a = AbsOp::make<0>(top);
    NodePtr b = MulOp::make<1>(top, 0.5);
    top = AddOp::make<0>(a, b);
  }
  // With k = 0 the loop never runs, and the bare image comes back.
  return top;
}

// One case for each constructor overload of each node type listed, followed by the graphs that
// share a node between several readers.
inline std::vector<GraphCase> basic_constructor_graphs() {
  namespace ml = ml_core;
  // The lambdas below capture this by value with [=]. The vector is local and is gone by the time
  // a test calls `build`, so capturing it by reference would leave those lambdas reading freed
  // memory.
  const std::vector<int64_t> sizes = {1, 3, 4, 4};
  // Each entry is {label, factory}. compares_by_identity keeps its default of false for every case
  // in this list.
  return {
      // Values.
      {"FromIntListOp 0", [] { return FromIntListOp::make<0>(std::vector<int64_t>{1, -2, 1LL << 40}); }},
      {"NoneOp 0", [] { return NoneOp::make<0>(); }},
      {"FromIntOp 0", [] { return FromIntOp::make<0>(-7); }},
      {"FromSimpleValueOp 0", [] { return FromSimpleValueOp::make<0>(true); }},
      {"FromSimpleValueOp 1", [] { return FromSimpleValueOp::make<1>(0); }},
      {"FromSimpleValueOp 2", [] { return FromSimpleValueOp::make<2>(-0.0f); }},
      {"FromSimpleValueOp 3", [] { return FromSimpleValueOp::make<3>(0.1); }},
      {"FromDeviceOp 0", [] { return FromDeviceOp::make<0>(ml::CPU); }},
      {"FromTextOp 0", [] { return FromTextOp::make<0>(std::string("a \xc3\xa9 text")); }},
      // Creation.
      {"ArangeOp 0", [] { return ArangeOp::make<0>(-3, 5, ml::CPU, ml::INT_64); }},
      {"OnesOp 0", [=] { return OnesOp::make<0>(sizes, ml::BCHW, ml::CPU, ml::FLOAT_64, ml::BGR); }},
      {"ZerosOp 0", [=] { return ZerosOp::make<0>(sizes, ml::BCHW, ml::CPU, ml::INT_32, ml::RGB); }},
      {"RandOp 0", [] { return image(); }},
      {"CheckerboardOp 0", [] { return CheckerboardOp::make<0>(8, 4, ml::CPU, ml::FLOAT_32); }},
      {"FromNumberOp 0", [] { return FromNumberOp::make<0>(2.5, ml::CPU); }},
      // Binary arithmetic.
      {"AddOp 0", [] { return AddOp::make<0>(image(), image()); }},
      {"AddOp 1", [] { return AddOp::make<1>(image(), 0.25f); }},
      {"AddOp 2", [] { return AddOp::make<2>(image(), -1.5); }},
      {"AddOp 3", [] { return AddOp::make<3>(ArangeOp::make<0>(0, 4, ml::CPU, ml::INT_32), 3); }},
      {"AddOp 4", [] { return AddOp::make<4>(image(), 0.5, ml::ZERO_TO_255); }},
      {"SubOp 0", [] { return SubOp::make<0>(image(), FromNumberOp::make<0>(1.0, ml::CPU)); }},
      {"SubOp 1", [] { return SubOp::make<1>(image(), 0.25f); }},
      {"SubOp 2", [] { return SubOp::make<2>(image(), 0.75); }},
      {"SubOp 3", [] { return SubOp::make<3>(image(), 2); }},
      {"MulOp 0", [] { return MulOp::make<0>(image(), image()); }},
      {"MulOp 1", [] { return MulOp::make<1>(image(), -2.0); }},
      {"DivOp 0", [] { return DivOp::make<0>(image(), FromNumberOp::make<0>(4.0, ml::CPU)); }},
      {"DivOp 1", [] { return DivOp::make<1>(image(), 0.5f); }},
      {"DivOp 2", [] { return DivOp::make<2>(image(), 3.0); }},
      // Unary and comparison.
      {"SinOp 0", [] { return SinOp::make<0>(image()); }},
      {"AbsOp 0", [] { return AbsOp::make<0>(SubOp::make<2>(image(), 0.5)); }},
      {"OneMinusOp 0", [] { return OneMinusOp::make<0>(image()); }},
      {"PowOp 0", [] { return PowOp::make<0>(image(), 3.0); }},
      {"ClampOp 0", [] { return ClampOp::make<0>(image(), 0.25, 0.75); }},
      {"FModOp 0", [] { return FModOp::make<0>(image(), 0.3); }},
      {"LEOp 0", [] { return LEOp::make<0>(image(), 0.5); }},
      {"GEOp 0", [] { return GEOp::make<0>(image(), 0.5); }},
      {"CloneOp 0", [] { return CloneOp::make<0>(image()); }},
      {"ContiguousOp 0", [] { return ContiguousOp::make<0>(image()); }},
      // Reduction.
      {"MaxOp 0", [] { return MaxOp::make<0>(image()); }},
      {"MinOp 0", [] { return MinOp::make<0>(image()); }},
      {"MeanOp 0", [] { return MeanOp::make<0>(image()); }},
      {"SumOp 0", [] { return SumOp::make<0>(image(), std::vector<int64_t>{2, 3}, true); }},
      {"NormOp 0", [] { return NormOp::make<0>(image()); }},
      {"MaxInTensorsOp 0", [] { return MaxInTensorsOp::make<0>(image(), SinOp::make<0>(image())); }},
      // Resampling, normalisation and image filters.
      {"InterpolateOp 0", [] { return InterpolateOp::make<0>(image(), 2.0, ml::INTERP_BILINEAR, false, true); }},
      {"Interpolate2DOp 0", [] { return Interpolate2DOp::make<0>(image(), 6, 5, ml::INTERP_BICUBIC, true, false); }},
      {"NormalizeMinusOneOneOp 0", [] { return NormalizeMinusOneOneOp::make<0>(image()); }},
      {"NormalizeImagenetOp 0", [] { return NormalizeImagenetOp::make<0>(image()); }},
      {"UnpremulOp 0", [] { return UnpremulOp::make<0>(argb_image()); }},
      {"ColorizeOp 0", [] { return ColorizeOp::make<0>(image(), 2); }},
      {"VectorBlurForward 0",
       [] {
         // The second input is a separate two-channel 1x2x4x4 tensor with seed 9. It has the same
         // height and width as the image, and the trailing numbers are passed to the constructor
         // unchanged.
         return VectorBlurForward::make<0>(image(), RandOp::make<0>(std::vector<int64_t>{1, 2, 4, 4}, ml::BCHW, ml::CPU,
                                                                    ml::FLOAT_32, ml::ARBITRARY_CHANNELS, 9),
                                           3, 1, 0.5, 0.5);
       }},
      {"Smooth1D2ChannelsOp 0",
       [] {
         // The input uses HWC layout with shape 6x2x2. Its last dimension is 2, matching the two
         // channels the node's name refers to.
         return Smooth1D2ChannelsOp::make<0>(
             RandOp::make<0>(std::vector<int64_t>{6, 2, 2}, ml::HWC, ml::CPU, ml::FLOAT_32, ml::ARBITRARY_CHANNELS, 4), 4);
       }},
      {"LutCubeOp 0", [] { return LutCubeOp::make<0>(3); }},
      {"CVMatFromRGBOp 0", [] { return CVMatFromRGBOp::make<0>(4, 2, uint8_t{255}, uint8_t{128}, uint8_t{0}); }},
      {"DilateOp 0", [] { return DilateOp::make<0>(image(), -3); }},
      {"GaussianBlurOp 0", [] { return GaussianBlurOp::make<0>(image(), 4); }},
      {"AlphaOverOp 0", [] { return AlphaOverOp::make<0>(image(), argb_image()); }},
      // Shared inputs.
      {"one node as both inputs",
       [] {
         // Built once and passed twice, so both inputs are one node object. Calling image() twice
         // here would instead produce two separate equal-looking nodes and test nothing about
         // sharing.
         NodePtr x = image();
         return AddOp::make<0>(x, x);
       }},
      {"input also reached through another input",
       [] {
         // x is reached both directly, as the first input, and again underneath SinOp, so one node
         // sits at two depths of the graph.
         NodePtr x = image();
         return MulOp::make<0>(x, SinOp::make<0>(x));
       }},
      {"ladder of 30 diamonds", [] { return diamond_ladder(30); }},
  };
}

// The full list is the basic cases followed by the host road graphs and then the geometry graphs,
// each group keeping its own order.
inline std::vector<GraphCase> every_constructor_graphs() {
  auto cases = basic_constructor_graphs();
  // The range-for keeps the returned temporary vector alive for the whole loop, so each case can
  // be moved out of it rather than copied.
  for (auto& c : host_road_graphs<GraphCase>()) cases.push_back(std::move(c));
  for (auto& c : geometry_graphs<GraphCase>()) cases.push_back(std::move(c));
  return cases;
}

}  // namespace kesto::testing
