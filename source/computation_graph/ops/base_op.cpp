/*
 * Forwards each query on a node handle to the node it holds. Every method reaches the node through
 * held(), which throws std::invalid_argument when the handle is empty. Assignment only replaces
 * the shared pointer, so both handles then share one node. Node counting walks the graph from the
 * held node and then clears the marks the walk left.
 */
#include "computation_graph/ops/base_op.h"

#include <stdexcept>

#include "logsink/logger.h"

namespace kesto::ops {

namespace {
// Every forwarding method goes through this check, so a default-constructed BaseOp throws
// std::invalid_argument on first use instead of dereferencing a null pointer.
BaseNodeOp& held(const std::shared_ptr<BaseNodeOp>& node) {
  if (!node) throw std::invalid_argument("graph handle holds no node");
  return *node;
}
}  // namespace

BaseOp& BaseOp::operator=(const BaseOp& other) {
  node = other.node;
  return *this;
}

int BaseOp::get_width() { return held(node).get_width(); }
int BaseOp::get_height() { return held(node).get_height(); }

// The marks that count_nodes leaves behind are cleared before returning, so each call starts from
// an unmarked graph.
int BaseOp::get_n_nodes() {
  int count = 0;
  auto& root = held(node);
  root.count_nodes(count);
  root.clear_visited_marks();
  return count;
}

ml_core::DeviceEnum BaseOp::get_device() { return held(node).get_device(); }
ml_core::OrderEnum BaseOp::get_order() { return held(node).get_order(); }
ml_core::DataTypeEnum BaseOp::get_type() { return held(node).get_type(); }
ml_core::ColorFormatEnum BaseOp::get_color_format() { return held(node).get_color_format(); }
std::vector<int64_t> BaseOp::get_sizes() { return held(node).get_sizes(); }
ml_core::KestoHash BaseOp::hash() { return held(node).hash(); }
void BaseOp::set_hash(ml_core::KestoHash value) { held(node).set_hash(value); }
void BaseOp::tag_for_caching(bool tag) { held(node).set_tag_for_caching(tag); }

// Returns before touching the node when trace logging is off, so an empty handle only throws here
// when tracing is enabled.
void BaseOp::print_types() {
  auto& logger = Logging::logger;
  if (!logger.enabled(Logging::trace)) return;
  logger.log(0, "{}: {}", held(node).type_name(), held(node).element_options_ref().DebugString());
}

}  // namespace kesto::ops
