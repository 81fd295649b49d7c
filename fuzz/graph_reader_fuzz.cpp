// The graph reader on arbitrary bytes, as the worker receives them from a
// host: it must never crash, hang, overflow the stack or read outside a
// buffer. A graph it accepts must survive writing and reading again with
// the same root hash, and reading it with its blocks left in place must give
// the same graph.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "computation_graph/graph_serialization.h"
#include "logsink/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::off);
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

namespace {
// The root's hash, or nothing when the bytes are refused or hashing refuses
// a parameter (an index entry of the none kind).
std::optional<kesto::ml_core::KestoHash> root_hash(const std::shared_ptr<kesto::ops::BaseOp>& graph) {
  if (!graph || !graph->get_node()) __builtin_trap();
  try {
    return graph->get_node()->hash();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cg = kesto::computation_graph;
  // The worker reads blocks where they lie in its buffer: that reading must
  // accept and refuse what the copying one does, and build the same graph.
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<kesto::ops::BaseOp> graph;
  std::shared_ptr<kesto::ops::BaseOp> in_place;
  bool read = true;
  bool read_in_place = true;
  try {
    graph = cg::deserialize_graph(input);
  } catch (const std::exception&) {
    read = false;
  }
  try {
    in_place = cg::deserialize_graph(input.data(), input.size(), cg::BlockReading::in_place);
  } catch (const std::exception&) {
    read_in_place = false;
  }
  if (read != read_in_place) __builtin_trap();
  if (!read) return 0;
  const auto hash_in_place = root_hash(in_place);
  in_place.reset();
  const auto root = root_hash(graph);
  if (root.has_value() != hash_in_place.has_value() || (root && *root != *hash_in_place)) __builtin_trap();
  if (!root) return 0;
  const kesto::ml_core::KestoHash hash = *root;
  // A graph that was read and hashed must write and read back with the same
  // root hash: any exception on the way is a fault.
  try {
    const std::string bytes = cg::serialize_graph(*graph);
    const auto again = cg::deserialize_graph(bytes);
    if (!again || !again->get_node() || again->get_node()->hash() != hash) __builtin_trap();
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
