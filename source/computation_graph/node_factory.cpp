#include "computation_graph/node_factory.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "computation_graph/node_registry.h"
#include "logsink/logger.h"
#include "proto/message_io.h"

namespace kesto {

namespace {
using Logging::logger;

[[noreturn]] void refuse(const std::string& text) {
  logger.log(4, "{}", text);
  throw std::runtime_error(text);
}

// Names come from another process: quote at most a short prefix.
std::string quoted(const std::string& name) {
  constexpr std::size_t kShown = 64;
  return "'" + (name.size() > kShown ? name.substr(0, kShown) + "..." : name) + "'";
}
}  // namespace

NodePtr node_from_record(const NodeRecord& record, const NodeIdMap& ids) {
  const NodeType* type = NodeRegistry::find(record.name);
  if (!type) refuse("node id " + std::to_string(record.id) + ": unknown node type " + quoted(record.name));
  const int index = record.used_constructor_id;
  if (index < 0 || index >= type->constructor_count) {
    refuse("node id " + std::to_string(record.id) + ": " + record.name + " has no constructor " +
           std::to_string(index));
  }
  std::unique_ptr<google::protobuf::Message> params(type->prototype().New());
  util::parse_checked(*params, record.params.data(), record.params.size());
  NodePtr node = type->rebuild(*params, ids, index);
  if (!node) {
    refuse("node id " + std::to_string(record.id) + ": " + record.name + " constructor " + std::to_string(index) +
           " built no node");
  }
  node->set_received_id(record.id);
  return node;
}

}  // namespace kesto
