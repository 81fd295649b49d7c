// Lookup over a qhull vertex set.
#pragma once

#include <libqhullcpp/QhullVertexSet.h>

#include <utility>

namespace kesto::ml_core {

// The first vertex whose qhull id is `point_index` + 1: found and its
// position, or false and the set's end.
std::pair<bool, orgQhull::QhullVertexSet::const_iterator> findVertexByPointIndex(
    const orgQhull::QhullVertexSet& vertices, int point_index);

}  // namespace kesto::ml_core
