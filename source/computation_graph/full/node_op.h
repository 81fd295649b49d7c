// The evaluable node of libengine_full: a BaseNodeOp with a value, a run and
// the hooks into the result cache. evaluate_node is the one way a node runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "computation_graph/base_node_op.h"
#include "ml_core/full/kesto_ivalue.h"

namespace kesto {

namespace ops {
class BaseOp;
}

// What a run hands back: status 0 means `value` is valid; any other status is
// the node's error code and the value is to be ignored.
struct NodeRunResult {
  int status = 0;
  ml_core::KestoIValue value;
};

// Serialises node runs of every evaluator of the process; a run that
// evaluates another node on the same thread takes it again.
std::recursive_mutex& evaluation_mutex();

class NodeOp : public BaseNodeOp {
 public:
  NodeOp() = default;

  // Virtual operations added to BaseNodeOp's, in slot order.
  virtual void evaluate_cached();
  virtual NodeRunResult run();
  virtual std::vector<std::shared_ptr<NodeOp>> get_all_children();
  virtual std::vector<std::shared_ptr<NodeOp>> get_all_extra_children();
  virtual std::shared_ptr<ml_core::KestoIValue> get_cached_value();

  bool has_value() const { return value.has_value(); }
  // A copy of the value; throws when the node has none.
  ml_core::KestoIValue get_value() const;
  static std::vector<ml_core::KestoIValue> get_values(const std::vector<std::shared_ptr<NodeOp>>& nodes);
  void delete_value();
  // Stores a value that reached the node from outside a run: host memory
  // that a remote evaluation sends for a memory-fetcher node.
  void set_received_value(ml_core::KestoIValue received) { set_value(std::move(received)); }
  // Gives the held value its own bytes where it reads a source's borrowed
  // memory, before the value leaves the evaluation.
  void own_value();

  // Returns the value the node holds, or runs it under evaluation_mutex()
  // and keeps (and, when tagged, caches) what a successful run returns.
  NodeRunResult evaluate_node();

  std::shared_ptr<ml_core::KestoIValue> lookup_cached_value(int index, const ml_core::KestoHash& hash);
  bool has_cached_value();
  static void store_in_result_cache(const ml_core::KestoIValue& value, const ml_core::KestoHash& hash);

  bool operator==(NodeOp& other);
  bool operator!=(NodeOp& other) { return !(*this == other); }

 protected:
  ~NodeOp();
  // A run whose memory could not be allocated: the cause is logged and the
  // run ends with status 1, as any failed run.
  NodeRunResult out_of_memory(const char* cause);
  void set_value(ml_core::KestoIValue&& new_value);

 private:

  std::optional<ml_core::KestoIValue> value;
};

namespace util {
// Whether the node is tagged for caching and its value is cached.
bool has_cached_value(std::shared_ptr<ops::BaseOp> op);
}  // namespace util

}  // namespace kesto
