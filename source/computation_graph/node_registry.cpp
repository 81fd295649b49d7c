#include "computation_graph/node_registry.h"

#include <deque>
#include <mutex>

namespace kesto {

namespace {
// Filled by static initialisers; descriptors are only asked for on lookup,
// after every schema file has registered itself.
struct Registry {
  std::mutex mutex;
  std::deque<NodeType> types;  // stable addresses for find()
};

Registry& registry() {
  static Registry instance;
  return instance;
}
}  // namespace

bool NodeRegistry::add(const NodeType& type) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.types.push_back(type);
  return true;
}

const NodeType* NodeRegistry::find(const std::string& name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& type : r.types) {
    if (type.descriptor()->name() == name) return &type;
  }
  return nullptr;
}

std::vector<NodeType> NodeRegistry::all() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return std::vector<NodeType>(r.types.begin(), r.types.end());
}

}  // namespace kesto
