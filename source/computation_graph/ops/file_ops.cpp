/*
 * Defines the file and debugging handle constructors. Each input handle passes through input_node
 * first, so a null or empty input throws std::invalid_argument before the node class's make<0> is
 * reached. The file names and strings are moved into the node.
 */
#include "computation_graph/ops/file_ops.h"

#include "computation_graph/nodes/debug_nodes.h"
#include "computation_graph/nodes/file_nodes.h"
#include "computation_graph/ops/graph_inputs.h"

namespace kesto::ops {

FromSavedFileOp::FromSavedFileOp(std::string file_name, ml_core::KestoHash hash) {
  node = ::kesto::FromSavedFileOp::make<0>(std::move(file_name), hash);
}

SaveToFileOp::SaveToFileOp(const std::shared_ptr<BaseOp>& input, std::string filename, ml_core::KestoHash hash) {
  node = ::kesto::SaveToFileOp::make<0>(input_node(input), std::move(filename), hash);
}

SaveLUTCubeOp::SaveLUTCubeOp(const std::shared_ptr<BaseOp>& input, std::string path, int size) {
  // The cast makes the int to int32_t conversion explicit at the factory call.
  node = ::kesto::SaveLUTCubeOp::make<0>(input_node(input), std::move(path), static_cast<int32_t>(size));
}

SaveImageOp::SaveImageOp(const std::shared_ptr<BaseOp>& input, std::string filename) {
  node = ::kesto::SaveImageOp::make<0>(input_node(input), std::move(filename));
}

DebugValueOp::DebugValueOp(const std::shared_ptr<BaseOp>& op, std::string string) {
  node = ::kesto::DebugValueOp::make<0>(input_node(op), std::move(string));
}

DebugImageOp::DebugImageOp(const std::shared_ptr<BaseOp>& op, std::string string) {
  node = ::kesto::DebugImageOp::make<0>(input_node(op), std::move(string));
}

}  // namespace kesto::ops
