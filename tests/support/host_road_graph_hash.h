// One hash over every round-trip case of the host-road node types: both
// engine builds must arrive at the same fixed value.
#pragma once

#include "ml_core/kesto_hash.h"
#include "roundtrip_graphs.h"

namespace kesto::testing {

inline const ml_core::KestoHash kHostRoadGraphHash(static_cast<long long>(10991680703406175156ULL),
                                                   static_cast<long long>(17278325626802002900ULL),
                                                   static_cast<long long>(12618194075469626060ULL),
                                                   static_cast<long long>(16474193753669211232ULL));

inline ml_core::KestoHash host_road_graph_hash() {
  ml_core::KestoHash total(0, 0, 0, 0);
  for (const auto& c : host_road_graphs<GraphCase>()) ml_core::mixHashIntoHash(c.build()->hash(), total);
  return total;
}

}  // namespace kesto::testing
