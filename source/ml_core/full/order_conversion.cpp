/*
 * Converts a tagged tensor between dimension orders through one pivot order, BTCHW. Each supported
 * order has a list of view steps (unsqueeze, squeeze, permute) into the pivot and a list out of
 * it. Any pair of orders is joined by running the source's list and then the target's. Squeezes
 * are checked to drop only size-1 dimensions, so a conversion that would lose entries throws
 * instead of mislabelling the rank.
 */
#include "ml_core/full/order_conversion.h"

#include <array>
#include <exception>
#include <initializer_list>
#include <stdexcept>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {
namespace {

// One view step: unsqueeze or squeeze of a dimension, or a permutation.
struct Step {
  // dim is read only by Unsqueeze and Squeeze, and perm with permSize only by Permute. perm holds
  // up to five entries, the rank of BTCHW.
  enum Kind { Unsqueeze, Squeeze, Permute } kind;
  int dim = 0;
  std::array<int64_t, 5> perm{};
  int permSize = 0;
};

Step unsq(int d) { return {Step::Unsqueeze, d, {}, 0}; }
Step sq(int d) { return {Step::Squeeze, d, {}, 0}; }
Step perm(std::initializer_list<int64_t> p) {
  Step s{Step::Permute, 0, {}, static_cast<int>(p.size())};
  int i = 0;
  for (int64_t v : p) s.perm[i++] = v;
  return s;
}

using Steps = std::vector<Step>;

// Steps that bring each source order to BTCHW; false for orders without one.
bool stepsToPivot(OrderEnum source, Steps& steps) {
  switch (source) {
    case BTCHW: steps = {}; return true;
    case BCHW: steps = {unsq(1)}; return true;
    case CHW: steps = {unsq(0), unsq(1)}; return true;
    // Example: HWC [H, W, 3] permutes to [3, H, W], then becomes [1, 3, H, W], then [1, 1, 3, H,
    // W].
    case HWC: steps = {perm({2, 0, 1}), unsq(0), unsq(1)}; return true;
    case BHWC: steps = {perm({0, 3, 1, 2}), unsq(1)}; return true;
    case HW: steps = {unsq(0), unsq(0), unsq(0)}; return true;
    // C has a path into the pivot but none out of it, so C is accepted as a source order but not
    // as a target.
    case C: steps = {unsq(1), unsq(1), unsq(0), unsq(0)}; return true;
    case BC: steps = {unsq(2), unsq(2), unsq(1)}; return true;
    case BHW: steps = {unsq(1), unsq(1)}; return true;
    case BCH: steps = {unsq(3), unsq(1)}; return true;
    case CH: steps = {unsq(0), unsq(3), unsq(1)}; return true;
    case TBCHW: steps = {perm({1, 0, 2, 3, 4})}; return true;
    case BCWH: steps = {perm({0, 1, 3, 2}), unsq(1)}; return true;
    case BWHC: steps = {perm({0, 3, 2, 1}), unsq(1)}; return true;
    default: return false;
  }
}

// Steps that bring BTCHW to each target order; false for orders without one.
bool stepsFromPivot(OrderEnum target, Steps& steps) {
  switch (target) {
    case BTCHW: steps = {}; return true;
    case BCHW: steps = {sq(1)}; return true;
    case CHW: steps = {sq(1), sq(0)}; return true;
    // Example: BTCHW [1, 1, 3, H, W] squeezes to [1, 3, H, W], then [3, H, W], and the permute
    // gives [H, W, 3].
    case HWC: steps = {sq(1), sq(0), perm({1, 2, 0})}; return true;
    case BHWC: steps = {sq(1), perm({0, 2, 3, 1})}; return true;
    case HW: steps = {sq(1), sq(0), sq(0)}; return true;
    case BC: steps = {sq(1), sq(2), sq(2)}; return true;
    case BHW: steps = {sq(1), sq(1)}; return true;
    case BCH: steps = {sq(1), sq(3)}; return true;
    case CH: steps = {sq(1), sq(3), sq(0)}; return true;
    case TBCHW: steps = {perm({1, 0, 2, 3, 4})}; return true;
    case BCWH: steps = {sq(1), perm({0, 1, 3, 2})}; return true;
    case BWHC: steps = {sq(1), perm({0, 3, 2, 1})}; return true;
    default: return false;
  }
}

at::Tensor apply(at::Tensor tensor, const Steps& steps, OrderEnum source, OrderEnum target) {
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Unsqueeze: tensor = tensor.unsqueeze(s.dim); break;
      case Step::Squeeze:
        // Dropping a dimension that holds more than one entry would leave a
        // tensor whose rank no longer fits its order tag.
        if (s.dim >= tensor.dim() || tensor.size(s.dim) != 1) {
          const int64_t size = s.dim < tensor.dim() ? tensor.size(s.dim) : 0;
          Logging::logger.log(Logging::err, "cannot convert order {} to {}: dimension {} has size {}",
                              orderName(source), orderName(target), s.dim, size);
          throw std::invalid_argument("order conversion would drop a dimension");
        }
        tensor = tensor.squeeze(s.dim);
        break;
      case Step::Permute: tensor = tensor.permute(at::IntArrayRef(s.perm.data(), s.permSize)); break;
    }
  }
  return tensor;
}

}  // namespace

KestoTensor convertOrder(const KestoTensor& t, OrderEnum target) {
  KestoTensor result = t;
  const OrderEnum source = t.order;
  // When the orders match or the target is UNKNOWN_ORDER, the tensor is returned untouched,
  // without the rank check below.
  if (source == target || target == UNKNOWN_ORDER) return result;
  Logging::logger.log(Logging::debug, "convert order {} to {}", orderName(source), orderName(target));

  Steps steps;
  if (!stepsToPivot(source, steps)) {
    Logging::logger.log(Logging::err, "could not convert from order {}", orderName(source));
    throw std::invalid_argument("order is not implemented");
  }
  // The rank is checked only after the source is known to have steps, so an unsupported order is
  // reported as not implemented rather than as a rank mismatch.
  if (t.tensor.dim() != expectedDimsOfOrder(source)) {
    Logging::logger.log(Logging::err, "a tensor of {} dimensions does not fit order {}", t.tensor.dim(),
                        orderName(source));
    throw std::invalid_argument("tensor rank does not fit its order");
  }
  at::Tensor pivot = apply(t.tensor, steps, source, target);

  if (!stepsFromPivot(target, steps)) {
    Logging::logger.log(Logging::err, "could not convert to order {}", orderName(target));
    throw std::invalid_argument("not implemented back order");
  }
  // BHW also needs the pivot's second dimension (T) to be 1; this check throws a bare
  // std::exception before any squeeze runs.
  if (target == BHW && pivot.size(1) != 1) {
    Logging::logger.log(Logging::err, "{}", "dim 1 wrong");
    throw std::exception();
  }
  result.tensor = apply(pivot, steps, source, target);
  // Only the tensor and the order tag change; the colour format and value range stay as in t.
  result.order = target;
  return result;
}

// The order tag is copied unchanged, whatever rank the indexing leaves. The colour format is
// replaced only when one is given.
KestoTensor indexTensor(const KestoTensor& t, const std::vector<at::indexing::TensorIndex>& indices,
                        std::optional<ColorFormatEnum> color_format) {
  KestoTensor result = t;
  result.tensor = t.tensor.index(indices);
  if (color_format) result.color_format = *color_format;
  return result;
}

}  // namespace kesto::ml_core
