// One graph that mixes creation, arithmetic and reduction nodes, and its
// content hash. Both engine builds must compute this very hash: it keys the
// result cache and names saved tensor files, so a change to it is a change
// of stored data.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "ml_core/kesto_hash.h"

namespace kesto::testing {

inline std::shared_ptr<ops::BaseOp> mixed_node_graph() {
  namespace ml = ml_core;
  auto x = std::make_shared<ops::FromNumberOp>(1.5, ml::CPU);
  auto shifted = std::make_shared<ops::AddOp>(x, 2.0, ml::ZERO_TO_255);
  auto noise = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 8}, ml::BC, ml::CPU, ml::FLOAT_32, ml::R, 3);
  return std::make_shared<ops::SumOp>(std::make_shared<ops::MaxInTensorsOp>(shifted, noise),
                                      std::vector<int64_t>{1}, true);
}

inline bool is_mixed_node_graph_hash(const ml_core::KestoHash& h) {
  return h.h0 == 4974066539711317886ull && h.h1 == 17317781226716174750ull && h.h2 == 5124102866941256038ull &&
         h.h3 == 13684536234825037958ull;
}

}  // namespace kesto::testing
