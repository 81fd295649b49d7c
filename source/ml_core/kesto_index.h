// One entry of a tensor index list: none, an integer, a slice, or a graph
// node whose value (a tensor) is the index. The indexing nodes hold lists of
// them; a node entry is evaluated only when its indexing node runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace kesto::ops {
class BaseOp;
}

#ifdef KESTO_FULL_BUILD
namespace at::indexing {
struct TensorIndex;
}
#endif

namespace kesto::ml_core {

class ProgressCallback;

struct Slice {
  // The step defaults to 1; start and stop default to the ends of the
  // direction the step walks in. A step of 0 is kept as given.
  explicit Slice(std::optional<int64_t> start = std::nullopt, std::optional<int64_t> stop = std::nullopt,
                 std::optional<int64_t> step = std::nullopt);

  int64_t start;
  int64_t stop;
  int64_t step;
};

class KestoIndex {
 public:
  // In-memory kinds; the wire enumeration numbers them differently.
  enum Kind : int32_t { NONE_KIND = 0, SLICE_KIND = 1, NODE_KIND = 2, INTEGER_KIND = 3 };

  KestoIndex() = default;
  KestoIndex(int64_t integer);
  KestoIndex(Slice slice);
  KestoIndex(std::shared_ptr<ops::BaseOp> node);

  bool is_none() const { return kind == NONE_KIND; }
  bool is_integer() const { return kind == INTEGER_KIND; }
  bool is_slice() const { return kind == SLICE_KIND; }
  bool is_node() const { return kind == NODE_KIND; }
  int32_t get_type() const { return kind; }

  int64_t get_integer() const { return integer; }
  const Slice& get_slice() const { return slice; }
  Slice get_slice_copy() const { return slice; }
  const std::shared_ptr<ops::BaseOp>& get_node() const { return node; }
  std::shared_ptr<ops::BaseOp> get_node_copy() const { return node; }

  // Node entries are never equal, not even to themselves: their values are
  // only known at evaluation.
  bool operator==(const KestoIndex& other) const;
  bool operator!=(const KestoIndex& other) const { return !(*this == other); }

#ifdef KESTO_FULL_BUILD
  // The tensor library's index entry; a node entry evaluates its node first.
  static at::indexing::TensorIndex to_torch_index(KestoIndex entry, std::shared_ptr<ProgressCallback> callback);
#endif

 private:
  int64_t integer = 0;
  Slice slice;
  std::shared_ptr<ops::BaseOp> node;
  int32_t kind = NONE_KIND;
};

}  // namespace kesto::ml_core
