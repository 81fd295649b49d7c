// Every constructor of the geometry, point, feature, drawing, canvas and
// prediction normalisation node classes, built the public way where there is
// one, with its content hash worked out from the byte rule. Both engine
// builds check these very hashes, so slim and full hash alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "computation_graph/nodes/geometry_nodes.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/geometry_ops.h"
#include "reference_hash.h"

namespace kesto::testing {

// `what` describes the case and `build` makes the node. `op_name` and `constructor` name the node
// type and the constructor index used. `expected_hash` recomputes the hash from the same inputs
// with `ReferenceHash`.
struct GeometryNodeCase {
  const char* what;
  std::function<std::shared_ptr<BaseNodeOp>()> build;
  const char* op_name;
  int constructor;
  std::function<ReferenceHash()> expected_hash;
};

// Six random sources with distinct seeds 5 to 10. They are built once per `GeometryInputs` and
// shared by the builders and the expected hashes, so both sides see the same input hashes.
struct GeometryInputs {
  using Handle = std::shared_ptr<ops::BaseOp>;
  // A 1x3x24x32 RGB image, so its width is 32 and its height is 24.
  Handle image = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 3, 24, 32}, ml_core::BCHW, ml_core::CPU,
                                               ml_core::FLOAT_32, ml_core::RGB, 5);
  // A 1x4x6x8 ARGB block, used only by the paste case.
  Handle argb = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 4, 6, 8}, ml_core::BCHW, ml_core::CPU,
                                              ml_core::FLOAT_32, ml_core::ARGB, 6);
  // Two 6x2 point sets with seeds 7 and 8, for cases that need two different sets.
  Handle points = std::make_shared<ops::RandOp>(std::vector<int64_t>{6, 2}, ml_core::BC, ml_core::CPU,
                                                ml_core::FLOAT_32, ml_core::ARBITRARY_CHANNELS, 7);
  Handle others = std::make_shared<ops::RandOp>(std::vector<int64_t>{6, 2}, ml_core::BC, ml_core::CPU,
                                                ml_core::FLOAT_32, ml_core::ARBITRARY_CHANNELS, 8);
  // Single-element values in C order, used as range ends by the normalisation cases.
  Handle low = std::make_shared<ops::RandOp>(std::vector<int64_t>{1}, ml_core::C, ml_core::CPU, ml_core::FLOAT_32,
                                             ml_core::ARBITRARY_CHANNELS, 9);
  Handle high = std::make_shared<ops::RandOp>(std::vector<int64_t>{1}, ml_core::C, ml_core::CPU, ml_core::FLOAT_32,
                                              ml_core::ARBITRARY_CHANNELS, 10);

  // Downcasts the handle's node to `GraphNode` without a check, for calls to `make<N>` that take
  // node pointers.
  static NodePtr node_of(const Handle& handle) { return std::static_pointer_cast<GraphNode>(handle->get_node()); }
  // Returns the six handles in declaration order.
  std::vector<Handle> all() const { return {image, argb, points, others, low, high}; }
};

// The handles are copied into every lambda, so the cases keep their inputs alive after `in` goes
// away. Each expected hash starts from the node's type string, then adds input hashes with `hash`
// and parameters with `value`, in the order the node hashes them.
inline std::vector<GeometryNodeCase> geometry_node_cases(const GeometryInputs& in) {
  namespace ml = ml_core;
  using G = GeometryInputs;
  const auto named = [](const char* type) { return ReferenceHash().chars(type); };
  // Gives a bool as one byte, 1 or 0, so it enters the hash as a single byte.
  const auto flag = [](bool value) { return static_cast<uint8_t>(value ? 1 : 0); };
  const auto image = in.image;
  const auto argb = in.argb;
  const auto points = in.points;
  const auto others = in.others;
  const auto low = in.low;
  const auto high = in.high;
  // In constructor 1's expected hash, 0.0 and 1.0 follow the two numbers passed, so those values
  // enter the hash though the call omits them.
  return {
      {"triangulation", [=] { return ops::TriangulatePointsOp(points).get_node(); }, "TriangulatePointsOp", 0,
       [=] { return named("N5kesto19TriangulatePointsOpE").hash(points->hash()); }},
      {"border points", [=] { return ops::RemoveBorderPointsOp(points, others, 100, 50, 5).get_node(); },
       "RemoveBorderPointsOp", 0,
       [=] {
         // The three int arguments enter as int32 in call order: 100, 50, 5.
         return named("N5kesto20RemoveBorderPointsOpE").hash(points->hash()).hash(others->hash()).value(int32_t{100})
             .value(int32_t{50}).value(int32_t{5});
       }},
      {"jitter",
       [=] { return JitterOp::make<0>(G::node_of(image), 3, 1, 4, ml::PAD_REFLECT, true, ml::INTERP_BICUBIC); },
       "JitterOp", 0,
       [=] {
         // After the three ints, the two enum arguments enter as int32 values 1 and 3, with the
         // flag as one byte between them.
         return named("N5kesto8JitterOpE").hash(image->hash()).value(int32_t{3}).value(int32_t{1}).value(int32_t{4})
             .value(int32_t{1}).value(flag(true)).value(int32_t{3});
       }},
      {"dejitter", [=] { return DejitterOp::make<0>(G::node_of(image), 3, 1, 4); }, "DejitterOp", 0,
       [=] {
         return named("N5kesto10DejitterOpE").hash(image->hash()).value(int32_t{3}).value(int32_t{1})
             .value(int32_t{4});
       }},
      {"alignment", [=] { return ops::AlignImagesOp(image, image, 0.25f, 500, 4).get_node(); }, "AlignImagesOp", 0,
       [=] {
         // The image hash appears twice because both inputs are the same handle; 0.25f is hashed
         // as a float.
         return named("N5kesto13AlignImagesOpE").hash(image->hash()).hash(image->hash()).value(0.25f)
             .value(int32_t{500}).value(int32_t{4});
       }},
      {"keypoints", [=] { return ops::KeypointsOnImageOp(image, 300).get_node(); }, "KeypointsOnImageOp", 0,
       [=] { return named("N5kesto18KeypointsOnImageOpE").hash(image->hash()).value(int32_t{300}); }},
      {"paste", [=] { return ops::PasteIntoCanvasOP(argb, -2, 3, 4, 11, 16, 10).get_node(); }, "PasteIntoCanvasOP",
       0,
       [=] {
         // All six int arguments, including the negative -2, enter as int32 in call order.
         return named("N5kesto17PasteIntoCanvasOPE").hash(argb->hash()).value(int32_t{-2}).value(int32_t{3})
             .value(int32_t{4}).value(int32_t{11}).value(int32_t{16}).value(int32_t{10});
       }},
      {"normalise by own extremes", [=] { return ops::NormalizeToZeroOneOP(image).get_node(); }, "NormPredOp", 0,
       [=] { return named("N5kesto10NormPredOpE").hash(image->hash()); }},
      {"normalise from numbers onto 0..1", [=] { return ops::NormalizeToZeroOneOP(image, 0.2, 0.8).get_node(); },
       "NormPredOp", 1,
       [=] { return named("N5kesto10NormPredOpE").hash(image->hash()).value(0.2).value(0.8).value(0.0).value(1.0); }},
      {"normalise from nodes onto nodes",
       [=] { return NormPredOp::make<2>(G::node_of(image), G::node_of(low), G::node_of(high), G::node_of(low), G::node_of(high)); },
       "NormPredOp", 2,
       [=] {
         // Constructor 2 hashes five nodes; low and high each appear twice because they are passed
         // twice.
         return named("N5kesto10NormPredOpE").hash(image->hash()).hash(low->hash()).hash(high->hash())
             .hash(low->hash()).hash(high->hash());
       }},
      {"normalise from nodes onto numbers",
       [=] { return ops::NormalizeToZeroOneOP(image, low, high, -1.0, 1.0).get_node(); }, "NormPredOp", 3,
       [=] {
         // Constructor 3 hashes the numbers -1.0 and 1.0 before the low and high nodes, although
         // the call passes the nodes first.
         return named("N5kesto10NormPredOpE").hash(image->hash()).value(-1.0).value(1.0).hash(low->hash())
             .hash(high->hash());
       }},
      {"normalise from numbers onto nodes",
       [=] { return ops::NormalizeToZeroOneOP(image, 0.0, 255.0, low, high).get_node(); }, "NormPredOp", 4,
       [=] {
         // Constructor 4 hashes 0.0 and 255.0 as doubles, then the low and high nodes, in call
         // order.
         return named("N5kesto10NormPredOpE").hash(image->hash()).value(0.0).value(255.0).hash(low->hash())
             .hash(high->hash());
       }},
      {"text", [] { return ops::WriteTextOp("hi", 160, 120).get_node(); }, "WriteTextOp", 0,
       [=] { return named("N5kesto11WriteTextOpE").chars("hi").value(int32_t{160}).value(int32_t{120}); }},
      {"points", [=] { return ops::DrawPointsOp(image, points, 32.0f, 24.0f, 2).get_node(); }, "DrawPointsOp", 0,
       [=] {
         // 32.0f and 24.0f, the image's width and height, are hashed as floats, and the final 2 as
         // int32.
         return named("N5kesto12DrawPointsOpE").hash(image->hash()).hash(points->hash()).value(32.0f).value(24.0f)
             .value(int32_t{2});
       }},
      {"rectangles", [=] { return ops::DrawRectangles(image, points, 255, 0, 10, -1).get_node(); },
       "DrawRectanglesOp", 0,
       [=] {
         // The 6x2 point set is passed as the rectangles; the four ints enter as int32 in call
         // order: 255, 0, 10, -1.
         return named("N5kesto16DrawRectanglesOpE").hash(image->hash()).hash(points->hash()).value(int32_t{255})
             .value(int32_t{0}).value(int32_t{10}).value(int32_t{-1});
       }},
      {"keypoint markers", [=] { return ops::DrawKeypointsOp(image, points, 2).get_node(); }, "DrawKeypointsOp", 0,
       [=] {
         // Image, then points, then the int32 2.
         return named("N5kesto15DrawKeypointsOpE").hash(image->hash()).hash(points->hash()).value(int32_t{2});
       }},
  };
}

}  // namespace kesto::testing
