// Index lists of the indexing nodes as the tensor library's index entries.
#pragma once

#include <vector>

#include <ATen/TensorIndexing.h>

#include "ml_core/kesto_index.h"

namespace kesto {

// One entry per index entry, in order; node entries are evaluated now.
std::vector<at::indexing::TensorIndex> make_tensor_indices(const std::vector<ml_core::KestoIndex>& indices);

}  // namespace kesto
