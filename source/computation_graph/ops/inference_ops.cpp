/*
 * Builds the inference node for the graph. The constructor passes the model bytes, the nodes
 * behind the input handles, the inference arguments, the output index (narrowed to int32_t) and
 * the payload folder to the node's factory. It keeps the result as this handle's node.
 */
#include "computation_graph/ops/inference_ops.h"

#include <utility>

#include "computation_graph/nodes/inference_node.h"
#include "computation_graph/ops/graph_inputs.h"
#include "logsink/logger.h"

namespace kesto::ops {

InferenceOp::InferenceOp(std::vector<char> model_bytes, std::vector<std::shared_ptr<BaseOp>> inputs,
                         ml_core::InferenceArgsCollection inference_args, int return_index,
                         std::string payload_folder) {
  node = ::kesto::InferenceOp::make<0>(std::move(model_bytes), input_nodes(inputs), std::move(inference_args),
                                       static_cast<int32_t>(return_index), std::move(payload_folder));
}
InferenceOp::InferenceOp(const InferenceOp& other) = default;
InferenceOp::~InferenceOp() = default;

}  // namespace kesto::ops
