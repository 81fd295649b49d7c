/*
 * Wraps single tensor-library operations so that each result keeps its input's tags. withTensor
 * pairs the new tensor with the input's tags. The comparisons also mark their boolean masks
 * ARBITRARY_CHANNELS, and reduceTensor rewrites the order tag.
 */
#include "image/full/elementwise.h"

#include <exception>
#include <optional>
#include <utility>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {

namespace {

KestoTensor comparison(const KestoTensor& tags, at::Tensor mask) {
  KestoTensor result = withTensor(tags, std::move(mask));
  // A mask of booleans has no colour meaning, whatever the input's format was.
  result.color_format = ARBITRARY_CHANNELS;
  return result;
}

}  // namespace

KestoTensor indexPutScalar(const KestoTensor& input, const std::vector<at::indexing::TensorIndex>& indices,
                           float value) {
  KestoTensor result = input;
  // The float widens exactly to double, so the stored value is `value` rounded to the tensor's
  // element type.
  result.tensor.index_put_(indices, at::Scalar(static_cast<double>(value)));
  return result;
}

KestoTensor indexPutTensor(const KestoTensor& input, const std::vector<at::indexing::TensorIndex>& indices,
                           const KestoTensor& value) {
  KestoTensor result = input;
  result.tensor.index_put_(indices, value.tensor);
  return result;
}

KestoTensor sumDims(const KestoTensor& input, std::vector<int64_t> dims, bool keepdim) {
  // With keepdim, each summed dimension stays in the result with size 1.
  return withTensor(input, at::sum(input.tensor, at::OptionalIntArrayRef(dims), keepdim));
}

KestoTensor flipDims(const KestoTensor& input, int dim) {
  return withTensor(input, input.tensor.flip({int64_t{dim}}));
}

KestoTensor detachTensor(const KestoTensor& input) { return withTensor(input, input.tensor.detach()); }

KestoTensor lessEqual(const KestoTensor& input, double value) { return comparison(input, input.tensor.le(value)); }
KestoTensor greaterEqual(const KestoTensor& input, double value) {
  return comparison(input, input.tensor.ge(value));
}
KestoTensor greaterThan(const KestoTensor& input, double value) { return comparison(input, input.tensor.gt(value)); }
KestoTensor lessEqualTensor(const KestoTensor& input, const KestoTensor& other) {
  return comparison(input, input.tensor.le(other.tensor));
}
KestoTensor greaterThanTensor(const KestoTensor& input, const KestoTensor& other) {
  return comparison(input, input.tensor.gt(other.tensor));
}

KestoTensor fmodScalar(const KestoTensor& input, double value) { return withTensor(input, input.tensor.fmod(value)); }
KestoTensor sinTensor(const KestoTensor& input) { return withTensor(input, input.tensor.sin()); }

KestoTensor whereTensor(const KestoTensor& input, const KestoTensor& condition, const KestoTensor& other) {
  return withTensor(input, at::where(condition.tensor, input.tensor, other.tensor));
}

KestoTensor logicalOr(const KestoTensor& input, const KestoTensor& other) {
  return withTensor(input, input.tensor.logical_or(other.tensor));
}

KestoTensor anyDim(const KestoTensor& input, int16_t dim, bool keepdim) {
  // The int16 dimension widens to the library's int64 index; negative values count from the end.
  return withTensor(input, input.tensor.any(int64_t{dim}, keepdim));
}

KestoTensor normalizeByNorm(const KestoTensor& input) {
  // Keeping dimension 1 lets the norm broadcast back over it: channel values 3 and 4 have norm 5
  // and become 0.6 and 0.8. A zero norm gives NaN or infinity in floating point.
  const at::Tensor norm = at::norm(input.tensor, at::Scalar(int64_t{2}), {1}, /*keepdim=*/true);
  return withTensor(input, input.tensor.div(norm));
}

KestoTensor reduceTensor(const KestoTensor& input, int index) {
  // select drops dimension 0 before the order check, so an out-of-range index fails in the library
  // first; negative indices count from the end.
  KestoTensor result = withTensor(input, input.tensor.select(0, index));
  const std::optional<OrderEnum> reduced = reduceOrder(input.order);
  if (!reduced) {
    Logging::logger.log(Logging::err, "could not reduce {}", orderName(input.order));
    // An order with no shorter form is refused after logging.
    throw std::exception();
  }
  result.order = *reduced;
  return result;
}

}  // namespace kesto::ml_core
