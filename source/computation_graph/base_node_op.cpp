/*
 * Gives the graph node base its default behaviour: numbering, the traversal mark that counting
 * uses, and reading and writing the output description held in element_options. Each constructed
 * node takes the next number from a process-wide atomic counter, and reset_node_counter sets that
 * counter back to zero. The default infer_element_options copies the first input's description, so
 * update_element_options makes a node describe the same output as its first child and then
 * validates it. The default size queries read the meta tensor's sizes and throw when the
 * description holds something else.
 */
#include "computation_graph/base_node_op.h"

#include <exception>

#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto {

namespace {
// Every node of the process draws its number here; the first gets 0.
std::atomic<int32_t> node_counter{0};

using Logging::logger;
}  // namespace

// fetch_add returns the value before the increment, so numbers run 0, 1, 2 in construction order.
// Nodes built after reset_node_counter reuse numbers from 0.
BaseNodeOp::BaseNodeOp() : node_number(node_counter.fetch_add(1)) {}

void BaseNodeOp::reset_node_counter() { node_counter.store(0); }

ml_core::KestoHash BaseNodeOp::hash() { return ml_core::KestoHash(); }
std::string BaseNodeOp::serialize_params() { return std::string(); }
std::string BaseNodeOp::get_op_name() { return std::string(); }
bool BaseNodeOp::is_memory_fetcher() { return false; }
// Compares concrete classes only: two nodes of the same class compare equal whatever their inputs
// or description.
bool BaseNodeOp::is_equal(const BaseNodeOp* other) {
  return other != nullptr && typeid(*this) == typeid(*other);
}
void BaseNodeOp::validate() {}
std::string BaseNodeOp::fetcher_to_string() { return std::string(); }

// A node already marked is skipped, so a node shared by several consumers is counted once. The
// mark stays until clear_visited_marks.
void BaseNodeOp::count_nodes(int& count) {
  if (visited) return;
  ++count;
  visited = true;
}

RawMemoryFetchResult BaseNodeOp::fetch_raw_memory() { return {}; }

void BaseNodeOp::update_element_options() {
  infer_element_options();
  validate();
}

// Throws through first_child when the node has no input or its first input is null.
void BaseNodeOp::infer_element_options() { element_options = first_child()->element_options; }

std::vector<std::shared_ptr<BaseNodeOp>> BaseNodeOp::get_children() { return {}; }
std::vector<std::shared_ptr<BaseNodeOp>> BaseNodeOp::get_extra_children() { return {}; }

std::vector<int64_t> BaseNodeOp::get_sizes() { return sizes_from_element_options(element_options); }

std::string BaseNodeOp::node_display_name() const { return fmt::format("{}", NodeName{this}); }

void BaseNodeOp::set_hash(const ml_core::KestoHash& value) {
  cached_hash = value;
  hash_cached = true;
}

void BaseNodeOp::clear_visited_marks() {
  // Every node a count reached was reached through marked nodes only, so
  // following the marks finds them all; unmarked parts are left alone.
  // A stack of its own, not recursion: graphs can be deeper than a thread's stack.
  if (!visited) return;
  visited = false;
  std::vector<std::shared_ptr<BaseNodeOp>> pending = get_children();
  while (!pending.empty()) {
    std::shared_ptr<BaseNodeOp> node = std::move(pending.back());
    pending.pop_back();
    // Unmarked nodes stop the walk. A node pushed twice is unmarked by its first pop, so its
    // children are pushed only once.
    if (!node || !node->visited) continue;
    node->visited = false;
    for (auto& child : node->get_children()) pending.push_back(std::move(child));
  }
}

std::shared_ptr<BaseNodeOp> BaseNodeOp::first_child() {
  auto children = get_children();
  if (children.empty() || !children.front()) {
    logger.log(4, "{}", "No children.");
    throw std::exception();
  }
  return children.front();
}

model_metadata::MetaTensorDescriptorMessage* BaseNodeOp::mutable_meta_tensor() {
  // The generated accessor clears any other case of the oneof first.
  return element_options.mutable_meta_tensor();
}

void BaseNodeOp::set_element_value_range(int norm) {
  // norm is cast straight to the message enum, so it must be a NormalizationEnumMessage number.
  // The description becomes a meta tensor first if it held something else.
  mutable_meta_tensor()->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(norm));
}

void BaseNodeOp::set_descriptor_sizes(model_metadata::MetaTensorDescriptorMessage& descriptor,
                                      const std::vector<int64_t>& sizes) {
  // Replaces any sizes already present rather than appending to them, and writes one info line per
  // size.
  descriptor.clear_sizes();
  for (int64_t size : sizes) {
    descriptor.add_sizes()->set_size(size);
    logger.log(2, "added size {}", size);
  }
}

std::vector<int64_t> BaseNodeOp::sizes_from_element_options(const model_metadata::ElementOptionsMessage& options) {
  if (!options.has_meta_tensor()) {
    // The enabled check keeps DebugString, which builds the whole message text, from running when
    // error lines would be dropped.
    if (logger.enabled(4)) logger.log(4, "cannot get sizes from descriptor: {}", options.DebugString());
    logger.log(4, "{}", "error getting sizes");
    throw std::exception();
  }
  std::vector<int64_t> sizes;
  sizes.reserve(options.meta_tensor().sizes_size());
  // Sizes come out in the descriptor's order, e.g. dimensions 1, 3, 224, 224 give {1, 3, 224,
  // 224}.
  for (const auto& dimension : options.meta_tensor().sizes()) sizes.push_back(dimension.size());
  return sizes;
}

ml_core::DataTypeEnum BaseNodeOp::get_type() const {
  // Reads meta_tensor() without checking the oneof; a description without a meta tensor yields the
  // default message's field values.
  return static_cast<ml_core::DataTypeEnum>(element_options.meta_tensor().data_type());
}
ml_core::OrderEnum BaseNodeOp::get_order() const {
  return static_cast<ml_core::OrderEnum>(element_options.meta_tensor().order());
}
ml_core::ColorFormatEnum BaseNodeOp::get_color_format() const {
  return static_cast<ml_core::ColorFormatEnum>(element_options.meta_tensor().color_format());
}
ml_core::DeviceEnum BaseNodeOp::get_device() const {
  return static_cast<ml_core::DeviceEnum>(element_options.meta_tensor().device());
}

int BaseNodeOp::get_width() { return ml_core::widthFromSizesAndOrder(get_sizes(), get_order()); }
int BaseNodeOp::get_height() { return ml_core::heightFromSizesAndOrder(get_sizes(), get_order()); }
int BaseNodeOp::get_channels() { return ml_core::channelsFromSizesAndOrder(get_sizes(), get_order()); }
int BaseNodeOp::get_batch() { return ml_core::batchFromSizesAndOrder(get_sizes(), get_order()); }

}  // namespace kesto
