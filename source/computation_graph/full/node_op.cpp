/*
 * Implements the evaluable node. evaluate_node hands back a value the node already holds;
 * otherwise it runs the node under the process-wide recursive mutex. A failed allocation becomes
 * status 1, and a successful result is kept and, when the node is tagged for caching, stored in
 * the result cache under the node's hash. get_cached_value and lookup_cached_value read that cache
 * back as a single value or as one entry of a cached list, and evaluate_cached adopts such a value
 * as the node's own. The value lives in an optional that delete_value and the destructor clear.
 */
#include "computation_graph/full/node_op.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <c10/util/Exception.h>

#include "computation_graph/ops/base_op.h"
#include "logsink/logger.h"
#include "ml_core/full/borrowed_memory.h"
#include "models/full/result_cache.h"

namespace kesto {

namespace {

// The tensor library reports a failed allocation of the CPU as a plain error
// with this text, of other devices as an out-of-memory error.
bool is_allocation_failure(const c10::Error& error) {
  // An out-of-memory error of any device counts at once. Otherwise only the two message texts
  // below mark a failure, and evaluate_node rethrows every other library error.
  if (dynamic_cast<const c10::OutOfMemoryError*>(&error)) return true;
  const std::string text = error.what_without_backtrace();
  return text.find("can't allocate memory") != std::string::npos ||
         text.find("not enough memory") != std::string::npos;
}

using Logging::logger;
}  // namespace

std::recursive_mutex& evaluation_mutex() {
  // A function-local static is created on first use and shared by every caller in the process.
  static std::recursive_mutex mutex;
  return mutex;
}

NodeOp::~NodeOp() {
  delete_value();
  logger.log(0, "deleted {}", NodeName{this});
}

NodeRunResult NodeOp::out_of_memory(const char* cause) {
  logger.log(4, "{} could not allocate its memory: {}", NodeName{this}, cause);
  return {1, ml_core::KestoIValue()};
}

void NodeOp::evaluate_cached() {
  auto cached = get_cached_value();
  // Nothing changes when the node is untagged or the cache has no entry for its hash; a value
  // already held is then kept.
  if (cached) set_value(ml_core::KestoIValue(*cached));
}

NodeRunResult NodeOp::run() {
  // Only overriding node types can run; reaching the base version is logged and thrown.
  logger.log(4, "{}", "run should never be called, called on base object");
  throw std::exception();
}

std::vector<std::shared_ptr<NodeOp>> NodeOp::get_all_children() { return {}; }
std::vector<std::shared_ptr<NodeOp>> NodeOp::get_all_extra_children() { return {}; }

std::shared_ptr<ml_core::KestoIValue> NodeOp::get_cached_value() {
  if (!tagged_for_caching) return nullptr;
  // Index 0 is used, so a node whose hash maps to a cached list takes that list's first entry.
  return lookup_cached_value(0, hash());
}

ml_core::KestoIValue NodeOp::get_value() const {
  if (!value) {
    logger.log(4, "{}", NodeName{this});
    logger.log(4, "{}", "trying to get a result from a non-evaluated node.");
    throw std::exception();
  }
  return *value;
}

std::vector<ml_core::KestoIValue> NodeOp::get_values(const std::vector<std::shared_ptr<NodeOp>>& nodes) {
  std::vector<ml_core::KestoIValue> values;
  values.reserve(nodes.size());
  for (const auto& node : nodes) values.push_back(node->get_value());
  return values;
}

void NodeOp::delete_value() {
  logger.log(0, "deleted eval result {}", NodeName{this});
  value.reset();
}

void NodeOp::own_value() {
  // The held value is replaced in place by its owned form; a node without a value is left as it
  // is.
  if (value) *value = ml_core::ownedValue(*value);
}

void NodeOp::set_value(ml_core::KestoIValue&& new_value) {
  if (value) {
    *value = std::move(new_value);
  } else {
    value.emplace(std::move(new_value));
  }
}

NodeRunResult NodeOp::evaluate_node() {
  logger.log(2, "        -> {}", NodeName{this});
  // A held value, whether from a run, the cache or set_received_value, is returned without taking
  // the mutex or running again.
  if (value) {
    logger.log(1, "{} has evaluated result ", type_name());
    return {0, *value};
  }
  logger.log(1, "op {} is not cached", type_name());
  // The mutex is recursive because a run may evaluate its input nodes on the same thread, and each
  // of them takes it again.
  std::lock_guard<std::recursive_mutex> lock(evaluation_mutex());
  NodeRunResult result;
  try {
    result = run();
  } catch (const std::bad_alloc& error) {
    return out_of_memory(error.what());
  } catch (const c10::Error& error) {
    // Library errors other than allocation failures reach the caller unchanged.
    if (!is_allocation_failure(error)) throw;
    return out_of_memory(error.what_without_backtrace());
  }
  // A failed run stores no value, so a later call runs the node again.
  if (result.status != 0) return {result.status, ml_core::KestoIValue()};
  // The tensor details are gathered only when level 0 logging is on.
  if (logger.enabled(0)) {
    if (result.value.holds_tensor()) {
      const auto tensor = result.value.get_tensor();
      logger.log(0, "after eval sizes: {} datatype: {} device: {}, norm: {}, color: {}",
                 fmt::join(tensor.get_sizes(), ", "), ml_core::dataTypeName(tensor.get_type()),
                 ml_core::deviceName(tensor.get_device()), ml_core::valueRangeName(tensor.get_value_range()),
                 ml_core::colorFormatName(tensor.get_color_format()));
    } else {
      logger.log(0, "returned ivalue with index: {}", result.value.index());
    }
  }
  // The node keeps its own copy and the caller receives the run's result; that kept copy is the
  // one written to the cache.
  set_value(ml_core::KestoIValue(result.value));
  if (tagged_for_caching) {
    store_in_result_cache(*value, hash());
    logger.log(2, "added run result to cache server");
  } else {
    logger.log(2, "not added, no cache server");
  }
  return result;
}

std::shared_ptr<ml_core::KestoIValue> NodeOp::lookup_cached_value(int index, const ml_core::KestoHash& hash) {
  auto entry = workload_management::get_result_cache().find(hash);
  if (!entry) return nullptr;
  if (auto* list = std::get_if<std::vector<ml_core::KestoIValue>>(entry.get())) {
    logger.log(2, "return vector of len {} at index {}", list->size(), index);
    // A negative index or one at or past the end is refused, for example index 2 on a cached list
    // of length 2.
    if (index < 0 || static_cast<std::size_t>(index) >= list->size()) {
      throw std::out_of_range("cached result list has no entry at this index");
    }
    return std::make_shared<ml_core::KestoIValue>((*list)[static_cast<std::size_t>(index)]);
  }
  if (auto* single = std::get_if<ml_core::KestoIValue>(entry.get())) {
    return std::make_shared<ml_core::KestoIValue>(*single);
  }
  logger.log(4, "{}", "cache entry holds wrong type");
  // An entry holding any other alternative is logged and thrown.
  throw std::exception();
}

bool NodeOp::has_cached_value() { return get_cached_value() != nullptr; }

void NodeOp::store_in_result_cache(const ml_core::KestoIValue& value, const ml_core::KestoHash& hash) {
  workload_management::get_result_cache().insert(workload_management::CacheValue(value), hash);
}

bool NodeOp::operator==(NodeOp& other) {
  logger.log(0, "my {}", type_name());
  logger.log(0, "other {}", other.type_name());
  return is_equal(&other);
}

namespace util {
bool has_cached_value(std::shared_ptr<ops::BaseOp> op) {
  // False for a null op, for a handle whose node is not a NodeOp, and for an untagged node.
  auto node = op ? std::dynamic_pointer_cast<NodeOp>(op->get_node()) : nullptr;
  return node && node->has_cached_value();
}
}  // namespace util

}  // namespace kesto
