#include "computation_graph/full/node_op.h"

#include <exception>
#include <stdexcept>

#include "logsink/logger.h"
#include "ml_core/full/borrowed_memory.h"
#include "models/full/result_cache.h"

namespace kesto {

namespace {
using Logging::logger;
}  // namespace

std::recursive_mutex& evaluation_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

NodeOp::~NodeOp() {
  delete_value();
  logger.log(0, "deleted {}", NodeName{this});
}

void NodeOp::evaluate_cached() {
  auto cached = get_cached_value();
  if (cached) set_value(ml_core::KestoIValue(*cached));
}

NodeRunResult NodeOp::run() {
  logger.log(4, "{}", "run should never be called, called on base object");
  throw std::exception();
}

std::vector<std::shared_ptr<NodeOp>> NodeOp::get_all_children() { return {}; }
std::vector<std::shared_ptr<NodeOp>> NodeOp::get_all_extra_children() { return {}; }

std::shared_ptr<ml_core::KestoIValue> NodeOp::get_cached_value() {
  if (!tagged_for_caching) return nullptr;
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
  if (value) {
    logger.log(1, "{} has evaluated result ", type_name());
    return {0, *value};
  }
  logger.log(1, "op {} is not cached", type_name());
  std::lock_guard<std::recursive_mutex> lock(evaluation_mutex());
  NodeRunResult result = run();
  if (result.status != 0) return {result.status, ml_core::KestoIValue()};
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
    if (index < 0 || static_cast<std::size_t>(index) >= list->size()) {
      throw std::out_of_range("cached result list has no entry at this index");
    }
    return std::make_shared<ml_core::KestoIValue>((*list)[static_cast<std::size_t>(index)]);
  }
  if (auto* single = std::get_if<ml_core::KestoIValue>(entry.get())) {
    return std::make_shared<ml_core::KestoIValue>(*single);
  }
  logger.log(4, "{}", "cache entry holds wrong type");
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

}  // namespace kesto
