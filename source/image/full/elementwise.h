// One operation of the tensor library on a tagged tensor. Each function
// returns a copy of its first argument (tags kept unless said otherwise)
// whose tensor is the operation's result; numbers are applied as doubles.
#pragma once

#include <cstdint>
#include <vector>

#include <ATen/TensorIndexing.h>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// In-place index put on the input's tensor: the write lands in the storage
// the input shares with every other holder of it. A caller whose input may be
// held elsewhere (another node's value, the result cache) clones first.
KestoTensor indexPutScalar(const KestoTensor& input, const std::vector<at::indexing::TensorIndex>& indices,
                           float value);
// Only the value's tensor is used; the library's broadcasting applies.
KestoTensor indexPutTensor(const KestoTensor& input, const std::vector<at::indexing::TensorIndex>& indices,
                           const KestoTensor& value);

// Sum over `dims` with the library's type promotion (integers sum as int64).
KestoTensor sumDims(const KestoTensor& input, std::vector<int64_t> dims, bool keepdim);
KestoTensor flipDims(const KestoTensor& input, int dim);
KestoTensor detachTensor(const KestoTensor& input);

// Boolean results tagged ARBITRARY_CHANNELS.
KestoTensor lessEqual(const KestoTensor& input, double value);
KestoTensor greaterEqual(const KestoTensor& input, double value);
KestoTensor greaterThan(const KestoTensor& input, double value);
KestoTensor lessEqualTensor(const KestoTensor& input, const KestoTensor& other);
KestoTensor greaterThanTensor(const KestoTensor& input, const KestoTensor& other);

// Remainder with the sign of the dividend.
KestoTensor fmodScalar(const KestoTensor& input, double value);
KestoTensor sinTensor(const KestoTensor& input);
// The input's element where `condition` holds, else the other's.
KestoTensor whereTensor(const KestoTensor& input, const KestoTensor& condition, const KestoTensor& other);
KestoTensor logicalOr(const KestoTensor& input, const KestoTensor& other);
KestoTensor anyDim(const KestoTensor& input, int16_t dim, bool keepdim);

// The input divided by its Euclidean norm over dimension 1 (kept, size 1).
KestoTensor normalizeByNorm(const KestoTensor& input);

// Entry `index` of dimension 0; the order tag loses its outermost dimension.
KestoTensor reduceTensor(const KestoTensor& input, int index);

}  // namespace kesto::ml_core
