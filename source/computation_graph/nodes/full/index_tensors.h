// Index lists of the indexing nodes as the tensor library's index entries.
#pragma once

#include <vector>

#include <ATen/TensorIndexing.h>

#include "ml_core/kesto_index.h"

namespace kesto {

// One entry per index entry, in order; node entries are evaluated now. Slice
// steps beyond `largest_size` (the largest dimension of the indexed tensor)
// are cut to it: they select the same elements, and the tensor library's own
// step arithmetic overflows for the very largest.
std::vector<at::indexing::TensorIndex> make_tensor_indices(const std::vector<ml_core::KestoIndex>& indices,
                                                           int64_t largest_size);

}  // namespace kesto
