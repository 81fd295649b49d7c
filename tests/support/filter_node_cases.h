// Every constructor of the resampling, normalisation and image filter node
// classes, built the public way where there is one, with its content hash
// worked out from the byte rule. Both engine builds check these very hashes,
// so slim and full hash alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "computation_graph/nodes/filter_nodes.h"
#include "computation_graph/nodes/resampling_nodes.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/filter_ops.h"
#include "reference_hash.h"

namespace kesto::testing {

// One case: a label, a builder for the node, the expected op name, and the expected hash, which is
// worked out byte by byte rather than read from the built node.
struct FilterNodeCase {
  const char* what;
  std::function<std::shared_ptr<BaseNodeOp>()> build;
  const char* op_name;
  std::function<ReferenceHash()> expected_hash;
};

// Fixed random inputs with distinct seeds (5 to 8) and shapes, so each input hashes differently
// and a case's hash shows which input it used; argb has 4 channels to match ARGB.
struct FilterInputs {
  using Handle = std::shared_ptr<ops::BaseOp>;
  Handle image = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 3, 6, 8}, ml_core::BCHW, ml_core::CPU,
                                               ml_core::FLOAT_32, ml_core::RGB, 5);
  Handle argb = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 4, 6, 8}, ml_core::BCHW, ml_core::CPU,
                                              ml_core::FLOAT_32, ml_core::ARGB, 6);
  Handle field = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 2, 6, 8}, ml_core::BCHW, ml_core::CPU,
                                               ml_core::FLOAT_32, ml_core::ARBITRARY_CHANNELS, 7);
  // A three-dimensional HWC tensor, for the one-dimensional smoothing case.
  Handle sequence = std::make_shared<ops::RandOp>(std::vector<int64_t>{9, 3, 2}, ml_core::HWC, ml_core::CPU,
                                                  ml_core::FLOAT_32, ml_core::ARBITRARY_CHANNELS, 8);

  // The cast is unchecked: it assumes get_node returns a GraphNode.
  static NodePtr node_of(const Handle& handle) { return std::static_pointer_cast<GraphNode>(handle->get_node()); }
};

// The handles are copied and every lambda captures them by value, so the returned cases stay
// usable after in is gone.
inline std::vector<FilterNodeCase> filter_node_cases(const FilterInputs& in) {
  namespace ml = ml_core;
  const auto image = in.image;
  const auto argb = in.argb;
  const auto field = in.field;
  const auto sequence = in.sequence;
  // Every expected hash starts with the type's mangled name, given as characters.
  const auto named = [](const char* type) { return ReferenceHash().chars(type); };
  // A bool enters the hash as one byte, 0 or 1.
  const auto flag = [](bool value) { return static_cast<uint8_t>(value ? 1 : 0); };
  return {
      {"interpolate by a factor",
       [=] {
         // make<0> picks constructor index 0, the table's "input fac interpolation align_corners
         // antialias" row.
         return InterpolateOp::make<0>(FilterInputs::node_of(image), 0.5, ml::INTERP_BILINEAR, false, true);
       },
       "InterpolateOp",
       [=] {
         // The order is the type name, then the input's hash, then each parameter in constructor
         // order; INTERP_BILINEAR enters as int32 2, and the two flags as single bytes.
         return named("N5kesto13InterpolateOpE").hash(image->hash()).value(0.5).value(int32_t{2}).value(flag(false))
             .value(flag(true));
       }},
      {"interpolate to a size",
       [=] { return ops::Interpolate2DOp(image, 12, 5, ml::INTERP_BICUBIC, true, false).get_node(); },
       "Interpolate2DOp",
       [=] {
         // 12 is hashed before 5, matching the table's "input height width" order; INTERP_BICUBIC
         // enters as int32 3.
         return named("N5kesto15Interpolate2DOpE").hash(image->hash()).value(int32_t{12}).value(int32_t{5})
             .value(int32_t{3}).value(flag(true)).value(flag(false));
       }},
      {"normalise to -1..1", [=] { return NormalizeMinusOneOneOp::make<0>(FilterInputs::node_of(image)); },
       "NormalizeMinusOneOneOp", [=] { return named("N5kesto22NormalizeMinusOneOneOpE").hash(image->hash()); }},
      {"imagenet", [=] { return ops::NormalizeImagenetOp(image).get_node(); }, "NormalizeImagenetOp",
       [=] { return named("N5kesto19NormalizeImagenetOpE").hash(image->hash()); }},
      {"unpremultiply", [=] { return ops::UnpremulOp(argb).get_node(); }, "UnpremulOp",
       [=] { return named("N5kesto10UnpremulOpE").hash(argb->hash()); }},
      {"colorize", [=] { return ops::ColorizeOp(image, 2).get_node(); }, "ColorizeOp",
       [=] { return named("N5kesto10ColorizeOpE").hash(image->hash()).value(int32_t{2}); }},
      {"vector blur", [=] { return ops::VectorBlurForward(image, field, 3, 2, 0.25, 0.5).get_node(); },
       "VectorBlurForward",
       [=] {
         // Both inputs' hashes come first in argument order, then the two ints, then the two
         // doubles.
         return named("N5kesto17VectorBlurForwardE").hash(image->hash()).hash(field->hash()).value(int32_t{3})
             .value(int32_t{2}).value(0.25).value(0.5);
       }},
      {"smooth a sequence", [=] { return Smooth1D2ChannelsOp::make<0>(FilterInputs::node_of(sequence), 5); },
       "Smooth1D2ChannelsOp",
       [=] { return named("N5kesto19Smooth1D2ChannelsOpE").hash(sequence->hash()).value(int32_t{5}); }},
      {"identity lookup table", [] { return ops::LutCubeOp(3).get_node(); }, "LutCubeOp",
       [=] { return named("N5kesto9LutCubeOpE").value(int32_t{3}); }},
      {"solid colour", [] { return ops::CVMatFromRGBOp(4, 2, 255, 128, 0).get_node(); }, "CVMatFromRGBOp",
       [=] {
         // Width and height hash as int32, while 255, 128 and 0 hash as one byte each.
         return named("N5kesto14CVMatFromRGBOpE").value(int32_t{4}).value(int32_t{2}).value(uint8_t{0xFF})
             .value(uint8_t{0x80}).value(uint8_t{0});
       }},
      {"erode", [=] { return ops::DilateOp(image, -3).get_node(); }, "DilateOp",
       [=] { return named("N5kesto8DilateOpE").hash(image->hash()).value(int32_t{-3}); }},
      {"gaussian blur", [=] { return ops::GaussianBlurOp(image, 4).get_node(); }, "GaussianBlurOp",
       [=] { return named("N5kesto14GaussianBlurOpE").hash(image->hash()).value(int32_t{4}); }},
      {"alpha over", [=] { return ops::AlphaOverOp(image, argb).get_node(); }, "AlphaOverOp",
       [=] { return named("N5kesto11AlphaOverOpE").hash(image->hash()).hash(argb->hash()); }},
  };
}

}  // namespace kesto::testing
