// The tensor library's form of an index entry. It lives with the graph: a
// node entry is turned into a tensor by evaluating its node.
#include <ATen/TensorIndexing.h>

#include <exception>
#include <stdexcept>

#include "computation_graph/full/node_op.h"
#include "computation_graph/ops/base_op.h"
#include "logsink/logger.h"
#include "ml_core/kesto_index.h"

namespace kesto::ml_core {

namespace {
// Turns a node entry into a tensor index by evaluating the entry's node. A missing handle, or a
// handle whose node is not a NodeOp, is logged and refused with std::invalid_argument, and a
// failed run becomes std::runtime_error.
at::indexing::TensorIndex evaluate_index_node(const KestoIndex& entry) {
  const auto& handle = entry.get_node();
  auto node = handle ? std::dynamic_pointer_cast<NodeOp>(handle->get_node()) : nullptr;
  if (!node) {
    const char* text = "index entry holds no evaluable node";
    Logging::logger.log(4, "{}", text);
    throw std::invalid_argument(text);
  }
  NodeRunResult result = node->evaluate_node();
  if (result.status != 0) throw std::runtime_error("the node of an index entry failed");
  // The tensor is cloned, so the index gets storage of its own instead of sharing the value the
  // node keeps after evaluate_node.
  return at::indexing::TensorIndex(result.value.get_tensor().tensor.clone());
}
}  // namespace

// The progress callback is ignored, and only a node entry runs anything. Any other kind is logged
// and thrown as a bare std::exception.
at::indexing::TensorIndex KestoIndex::to_torch_index(KestoIndex entry, std::shared_ptr<ProgressCallback>) {
  switch (entry.kind) {
    case NONE_KIND:
      return at::indexing::TensorIndex(at::indexing::None);
    case SLICE_KIND:
      return at::indexing::TensorIndex(at::indexing::Slice(entry.slice.start, entry.slice.stop, entry.slice.step));
    case INTEGER_KIND:
      return at::indexing::TensorIndex(entry.integer);
    case NODE_KIND:
      return evaluate_index_node(entry);
    default:
      Logging::logger.log(4, "{}", "to torch not implemented");
      throw std::exception();
  }
}

}  // namespace kesto::ml_core
