#include "computation_graph/graph_serialization.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "computation_graph/graph_node.h"
#include "computation_graph/node_factory.h"
#include "computation_graph/node_registry.h"
#include "logsink/logger.h"
#include "proto/message_io.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace kesto::computation_graph {

namespace {
using Logging::logger;

[[noreturn]] void refuse(const std::string& text) {
  logger.log(4, "{}", text);
  throw std::runtime_error(text);
}

std::string id_text(int32_t id) { return "node id " + std::to_string(id); }

bool same_record(const model_graph::Node& a, const model_graph::Node& b) {
  return a.name() == b.name() && a.serialized_params() == b.serialized_params() &&
         a.used_constructor_id() == b.used_constructor_id() &&
         std::equal(a.children_ids().begin(), a.children_ids().end(), b.children_ids().begin(),
                    b.children_ids().end());
}

// The records of a graph, by id, and an order that puts every record after
// the records of its inputs: only records the root reaches, each once.
class BuildPlan {
 public:
  explicit BuildPlan(const model_graph::Graph& graph) : graph(graph) {
    index_records();
    order_from_root();
  }

  const std::vector<int>& order() const { return build_order; }
  int record_of(int32_t id) const { return records.at(id); }

 private:
  void index_records() {
    records.reserve(static_cast<std::size_t>(graph.nodes_size()));
    for (int i = 0; i < graph.nodes_size(); ++i) {
      const auto& record = graph.nodes(i);
      auto [it, added] = records.emplace(record.id(), i);
      // A node written once per path to it repeats its record unchanged.
      if (!added && !same_record(graph.nodes(it->second), record)) {
        refuse("graph holds two different records for " + id_text(record.id()));
      }
    }
  }

  int input_record(const model_graph::Node& record, int32_t input_id) const {
    auto found = records.find(input_id);
    if (found == records.end()) {
      refuse(id_text(record.id()) + " names input id " + std::to_string(input_id) +
             ", for which the graph holds no record");
    }
    return found->second;
  }

  // Depth first from the root without recursion; a record is placed when all
  // its inputs are placed.
  void order_from_root() {
    if (graph.nodes_size() == 0) refuse("graph holds no nodes");
    auto root = records.find(graph.last_node_id());
    if (root == records.end()) refuse("graph holds no record for its root, " + id_text(graph.last_node_id()));

    enum State : uint8_t { kNew, kOpen, kPlaced };
    std::vector<State> state(static_cast<std::size_t>(graph.nodes_size()), kNew);
    struct Frame {
      int record;
      int next_input;
    };
    std::vector<Frame> path{{root->second, 0}};
    state[root->second] = kOpen;
    while (!path.empty()) {
      const int current = path.back().record;
      const auto& record = graph.nodes(current);
      if (path.back().next_input < record.children_ids_size()) {
        const int32_t input_id = record.children_ids(path.back().next_input++);
        const int input = input_record(record, input_id);
        if (state[input] == kOpen) refuse("graph has a cycle through " + id_text(input_id));
        if (state[input] == kNew) {
          state[input] = kOpen;
          path.push_back({input, 0});
        }
        continue;
      }
      state[current] = kPlaced;
      build_order.push_back(current);
      path.pop_back();
    }
  }

  const model_graph::Graph& graph;
  std::unordered_map<int32_t, int> records;
  std::vector<int> build_order;
};

// The inputs the rebuilt node holds must be the nodes its record names, in
// order: the plan's order rests on it.
void check_inputs(const model_graph::Node& record, const std::shared_ptr<BaseNodeOp>& node, const NodeIdMap& ids) {
  const auto inputs = node->get_children();
  bool same = static_cast<int>(inputs.size()) == record.children_ids_size();
  for (int i = 0; same && i < record.children_ids_size(); ++i) {
    same = inputs[static_cast<std::size_t>(i)].get() == ids.at(record.children_ids(i)).get();
  }
  if (!same) refuse(id_text(record.id()) + " (" + record.name() + "): its parameters name other inputs than its record");
}

}  // namespace

std::string serialize_graph(const ops::BaseOp& root) { return serialize_graph(root.get_node()); }

namespace {
using ParamsMessages = std::vector<std::unique_ptr<google::protobuf::Message>>;

// With `params`, a node whose class gives its parameter message unserialised
// leaves its record's parameters empty and the message in `params` (one entry
// per record, empty where the record holds its parameters).
model_graph::Graph graph_message(const std::shared_ptr<BaseNodeOp>& root, ParamsMessages* params = nullptr) {
  if (!root) refuse("cannot serialize a graph without a root node");
  model_graph::Graph graph;
  graph.set_last_node_id(root->get_node_number());
  std::unordered_map<int32_t, const BaseNodeOp*> written{{root->get_node_number(), root.get()}};
  std::deque<std::shared_ptr<BaseNodeOp>> queue{root};
  while (!queue.empty()) {
    std::shared_ptr<BaseNodeOp> node = std::move(queue.front());
    queue.pop_front();
    auto* record = graph.add_nodes();
    record->set_id(node->get_node_number());
    record->set_name(node->get_op_name());
    if (params) {
      const NodeType* type = NodeRegistry::find(record->name());
      params->push_back(type ? type->params_message(*node) : nullptr);
    }
    if (!params || !params->back()) record->set_serialized_params(node->serialize_params());
    record->set_used_constructor_id(node->get_constructor_index());
    for (auto& input : node->get_children()) {
      if (!input) refuse(id_text(node->get_node_number()) + " has an input that holds no node");
      const int32_t number = input->get_node_number();
      record->add_children_ids(number);
      auto [seen, added] = written.emplace(number, input.get());
      if (added) {
        queue.push_back(std::move(input));
      } else if (seen->second != input.get()) {
        refuse("two nodes of the graph share the number " + std::to_string(number));
      }
    }
  }
  return graph;
}

std::shared_ptr<ops::BaseOp> build_graph(const model_graph::Graph& graph) {
  const BuildPlan plan(graph);
  NodeIdMap ids;
  for (int index : plan.order()) {
    const auto& record = graph.nodes(index);
    NodePtr node = node_from_proto(record, ids);
    if (!node) refuse(id_text(record.id()) + ": the node factory built no node");
    check_inputs(record, node, ids);
    ids[record.id()] = std::move(node);
  }
  return std::make_shared<ops::BaseOp>(ids.at(graph.last_node_id()));
}
}  // namespace

std::string serialize_graph(const std::shared_ptr<BaseNodeOp>& root) {
  return util::serialize_checked(graph_message(root));
}

void serialize_graph_to(const ops::BaseOp& root, const std::function<char*(std::size_t)>& place) {
  serialize_graph_to(root.get_node(), place);
}

namespace {
constexpr uint8_t kNodesTag = (1 << 3) | 2;   // Graph.nodes, length-delimited
constexpr uint8_t kParamsTag = (3 << 3) | 2;  // Node.serialized_params, length-delimited

std::size_t length_delimited(std::size_t size) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

uint8_t* write_length_delimited_head(uint8_t tag, std::size_t size, uint8_t* out) {
  *out++ = tag;
  return google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, out);
}

// A record split around its parameters: the fields before them and after.
struct RecordParts {
  model_graph::Node before;
  model_graph::Node after;
  std::size_t params_size = 0;
  std::size_t size = 0;
};
}  // namespace

// The same bytes the graph message serialises to, but each parameter message
// is written straight into place instead of into a string of its own first:
// a block of pixels among the parameters is copied once less.
void serialize_graph_to(const std::shared_ptr<BaseNodeOp>& root, const std::function<char*(std::size_t)>& place) {
  ParamsMessages params;
  const model_graph::Graph graph = graph_message(root, &params);
  if (auto field = util::find_invalid_utf8(graph)) refuse("text of " + *field + " is not UTF-8, not sent");
  for (const auto& message : params) {
    if (!message) continue;
    if (auto field = util::find_invalid_utf8(*message)) refuse("text of " + *field + " is not UTF-8, not sent");
  }
  std::vector<RecordParts> parts(static_cast<std::size_t>(graph.nodes_size()));
  std::size_t total = 0;
  for (int i = 0; i < graph.nodes_size(); ++i) {
    const auto& record = graph.nodes(i);
    auto& part = parts[static_cast<std::size_t>(i)];
    const auto& message = params[static_cast<std::size_t>(i)];
    if (message) {
      part.before.set_id(record.id());
      part.before.set_name(record.name());
      *part.after.mutable_children_ids() = record.children_ids();
      part.after.set_used_constructor_id(record.used_constructor_id());
      part.params_size = message->ByteSizeLong();
      part.size = part.before.ByteSizeLong() + (part.params_size > 0 ? length_delimited(part.params_size) : 0) +
                  part.after.ByteSizeLong();
    } else {
      part.size = record.ByteSizeLong();
    }
    total += length_delimited(part.size);
  }
  model_graph::Graph last;
  last.set_last_node_id(graph.last_node_id());
  total += last.ByteSizeLong();
  if (total > static_cast<std::size_t>(INT_MAX)) refuse("could not serialize " + graph.GetTypeName());

  auto* out = reinterpret_cast<uint8_t*>(place(total));
  for (int i = 0; i < graph.nodes_size(); ++i) {
    const auto& part = parts[static_cast<std::size_t>(i)];
    const auto& message = params[static_cast<std::size_t>(i)];
    out = write_length_delimited_head(kNodesTag, part.size, out);
    if (!message) {
      out = graph.nodes(i).SerializeWithCachedSizesToArray(out);
      continue;
    }
    out = part.before.SerializeWithCachedSizesToArray(out);
    if (part.params_size > 0) {
      out = write_length_delimited_head(kParamsTag, part.params_size, out);
      out = message->SerializeWithCachedSizesToArray(out);
    }
    out = part.after.SerializeWithCachedSizesToArray(out);
  }
  last.SerializeWithCachedSizesToArray(out);
}

std::shared_ptr<ops::BaseOp> deserialize_graph(const std::string& bytes) {
  model_graph::Graph graph;
  util::parse_checked(graph, bytes);
  return build_graph(graph);
}

std::shared_ptr<ops::BaseOp> deserialize_graph(const char* bytes, std::size_t size) {
  model_graph::Graph graph;
  util::parse_checked(graph, bytes, size);
  return build_graph(graph);
}

}  // namespace kesto::computation_graph
