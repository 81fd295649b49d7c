// The graph reader on arbitrary bytes, as the worker receives them from a
// host: it must never crash, hang, overflow the stack or read outside a
// buffer. A graph it accepts must survive writing and reading again with
// the same root hash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "computation_graph/graph_serialization.h"
#include "logsink/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::off);
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cg = kesto::computation_graph;
  std::shared_ptr<kesto::ops::BaseOp> graph;
  try {
    graph = cg::deserialize_graph(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!graph || !graph->get_node()) __builtin_trap();
  kesto::ml_core::KestoHash hash;
  try {
    hash = graph->get_node()->hash();
  } catch (const std::exception&) {
    // Hashing refuses some parameters (an index entry of the none kind).
    return 0;
  }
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
