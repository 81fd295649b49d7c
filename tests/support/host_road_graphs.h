// Round-trip cases for the host-memory sources, tag conversions, host-copy
// preparation and the shape and indexing nodes. Node entries of index lists
// are never equal, so these lists hold slices, integers and new axes only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/creation_nodes.h"
#include "computation_graph/nodes/host_memory_nodes.h"
#include "computation_graph/nodes/shape_nodes.h"
#include "computation_graph/nodes/tag_nodes.h"
#include "ml_core/raw_memory.h"

namespace kesto::testing {

// A seeded 1x3x4x4 RGB image (roundtrip_graphs.h).
inline NodePtr image();

// An 8-bit BGRA block of 3 x 5 pixels in HWC order that owns its bytes.
inline std::shared_ptr<RawMemoryObject> sample_memory() {
  // 3 rows x 5 columns x 4 channels = 60 bytes. Each byte is i * 37 + 11 cut to eight bits: i = 0
  // gives 11, i = 1 gives 48, and i = 7 gives 270, which wraps to 14.
  std::vector<uint8_t> bytes(3 * 5 * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // Sizes {3, 5, 4} in HWC order give height 3, width 5 and four BGRA channels, with byte values
  // in 0..255 on the CPU.
  return std::make_shared<RawMemoryObject>(bytes.data(), ml_core::KESTO_BYTE, ml_core::BGRA,
                                           std::vector<int64_t>{3, 5, 4}, ml_core::HWC, ml_core::ZERO_TO_255,
                                           ml_core::CPU, std::nullopt, true);
}

// `Case` is built from a name, a builder and an optional flag. Only the two cases that read
// `sample_memory` set that flag to true.
template <class Case>
std::vector<Case> host_road_graphs() {
  namespace ml = ml_core;
  using ml::KestoIndex;
  using ml::Slice;
  // Each builder calls `image()` anew, so no case shares node objects with another.
  return {
      {"FromRawMemoryOp 0", [] { return FromRawMemoryOp::make<0>(sample_memory()); }, true},
      {"EnsureOrderOp 0", [] { return EnsureOrderOp::make<0>(image(), ml::BHWC); }},
      {"ToTypeOp 0", [] { return ToTypeOp::make<0>(MulOp::make<1>(image(), 255.0), ml::INT_32); }},
      {"ToDeviceOp 0", [] { return ToDeviceOp::make<0>(image(), ml::CPU); }},
      {"ToValueRangeOp 0", [] { return ToValueRangeOp::make<0>(image(), ml::ZERO_TO_255); }},
      {"ToColorOp 0", [] { return ToColorOp::make<0>(image(), ml::BGR); }},
      {"ToColorOp 1", [] { return ToColorOp::make<1>(image(), ml::LAB, ml::LAB_NORMS{100.0, 50.0, 110.0}); }},
      {"PrepareForHostCopyOP 0",
       [] {
         // Asks for host-ready bytes from the float image: 8-bit BGRA in BHWC order with values in
         // 0..255 on the CPU.
         return PrepareForHostCopyOP::make<0>(image(), ml::KESTO_BYTE, ml::BGRA, ml::BHWC, ml::ZERO_TO_255, ml::CPU);
       }},
      {"host road from raw memory",
       [] {
         // Runs the whole host road: raw BGRA bytes become a node, are rescaled to 0..1, then
         // prepared again as 8-bit BGRA HWC bytes in 0..255.
         NodePtr unit = ToValueRangeOp::make<0>(FromRawMemoryOp::make<0>(sample_memory()), ml::ZERO_TO_ONE);
         return PrepareForHostCopyOP::make<0>(unit, ml::KESTO_BYTE, ml::BGRA, ml::HWC, ml::ZERO_TO_255, ml::CPU);
       },
       true},
      {"MakeDivByNumberOp 0", [] { return MakeDivByNumberOp::make<0>(image(), 3); }},
      {"ExtendMirrorOp 0", [] { return ExtendMirrorOp::make<0>(image(), 2u, 2); }},
      {"ExtendRepeatOp 0", [] { return ExtendRepeatOp::make<0>(image(), 1u, 3); }},
      {"PadOp 0", [] { return PadOp::make<0>(image(), std::vector<int64_t>{1, 2, 0, 1}, ml::PAD_CONSTANT); }},
      {"RepeatOp 0", [] { return RepeatOp::make<0>(image(), std::vector<int64_t>{1, 1, 2, 1}, ml::RGB); }},
      {"ExpandOneDimNeighboursOp 0",
       [] {
         // Builds a 4x1 int64 column holding 0, 1, 2, 3 from a range viewed in BC order.
         NodePtr column = ViewOp::make<0>(ArangeOp::make<0>(0, 4, ml::CPU, ml::INT_64), std::vector<int64_t>{4, 1},
                                          ml::BC, ml::ARBITRARY_CHANNELS);
         return ExpandOneDimNeighboursOp::make<0>(column, 1);
       }},
      {"BracketsIndexOp 0", [] { return BracketsIndexOp::make<0>(image(), 0); }},
      {"ViewOp 0", [] { return ViewOp::make<0>(image(), std::vector<int64_t>{3, 16}, ml::CH, ml::R); }},
      {"MakeTensorListOp 0", [] { return MakeTensorListOp::make<0>(image()); }},
      {"CatOp 0", [] { return CatOp::make<0>(NodeList{image(), image()}, 1, ml::ARBITRARY_CHANNELS); }},
      {"CatOp 1", [] { return CatOp::make<1>(NodeList{image(), EnsureOrderOp::make<0>(image(), ml::BHWC)}, 3); }},
      {"FlipOp 0", [] { return FlipOp::make<0>(image(), 3); }},
      {"FlipLROp 0", [] { return FlipLROp::make<0>(image()); }},
      {"IndexOp 0",
       [] { return IndexOp::make<0>(image(), std::vector<KestoIndex>{KestoIndex(Slice()), KestoIndex(Slice(0, 2)), 1}); }},
      {"IndexOp 1",
       [] { return IndexOp::make<1>(image(), std::vector<KestoIndex>{KestoIndex(Slice()), KestoIndex(Slice(1, 2))}, ml::R); }},
      {"IndexPutOp 0",
       [] {
         // Constructor 0 takes the value to write as a node; constructors 1 to 3 below take a
         // double, a float and an int.
         return IndexPutOp::make<0>(image(), std::vector<KestoIndex>{KestoIndex(Slice()), KestoIndex(Slice(0, 1))},
                                    FromNumberOp::make<0>(0.5, ml::CPU));
       }},
      {"IndexPutOp 1", [] { return IndexPutOp::make<1>(image(), std::vector<KestoIndex>{0, 1, KestoIndex(Slice(1, 3))}, 0.25); }},
      {"IndexPutOp 2", [] { return IndexPutOp::make<2>(image(), std::vector<KestoIndex>{0, 2}, 0.75f); }},
      {"IndexPutOp 3, with a new axis",
       [] {
         // The default-constructed `KestoIndex` is the new axis this case's name refers to; the
         // slice and the integer 2 follow it.
         return IndexPutOp::make<3>(image(), std::vector<KestoIndex>{KestoIndex(), KestoIndex(Slice(0, 1)), 2}, 3);
       }},
  };
}

}  // namespace kesto::testing
