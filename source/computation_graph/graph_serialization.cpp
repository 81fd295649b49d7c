#include "computation_graph/graph_serialization.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "computation_graph/graph_node.h"
#include "computation_graph/node_factory.h"
#include "computation_graph/node_member_wire.h"
#include "computation_graph/node_registry.h"
#include "logsink/logger.h"
#include "platform/memory.h"
#include "proto/message_io.h"
#include "proto/wire_reader.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace kesto::computation_graph {

namespace {
using Logging::logger;

[[noreturn]] void refuse(const std::string& text) {
  logger.log(4, "{}", text);
  throw std::runtime_error(text);
}

std::string id_text(int32_t id) { return "node id " + std::to_string(id); }

bool same_record(const NodeRecord& a, const NodeRecord& b) {
  return a.name == b.name && a.params == b.params && a.used_constructor_id == b.used_constructor_id &&
         a.children_ids == b.children_ids;
}

// A graph's records as read from its bytes, each record's parameters left in
// the bytes.
struct GraphRecords {
  std::vector<NodeRecord> nodes;
  int32_t last_node_id = 0;
};

using util::WireReader;

bool read_packed(std::string_view packed, std::vector<int32_t>* values) {
  WireReader in(packed);
  while (!in.at_end()) {
    if (!in.int32(&values->emplace_back())) return false;
  }
  return true;
}

bool read_record(std::string_view body, NodeRecord* record) {
  WireReader in(body);
  while (!in.at_end()) {
    const uint32_t tag = in.tag();
    if (tag == 0) return false;
    bool ok = true;
    std::string_view text;
    std::string_view packed;
    switch (tag) {
      case 1 << 3 | WireReader::kVarint:
        ok = in.int32(&record->id);
        break;
      case 2 << 3 | WireReader::kLength:
        // A text field holds UTF-8 or the message does not parse.
        ok = in.view(&text) && util::is_utf8(std::string(text));
        if (ok) record->name.assign(text);
        break;
      case 3 << 3 | WireReader::kLength:
        ok = in.view(&record->params);
        break;
      case 4 << 3 | WireReader::kVarint:
        ok = in.int32(&record->children_ids.emplace_back());
        break;
      case 4 << 3 | WireReader::kLength:
        ok = in.view(&packed) && read_packed(packed, &record->children_ids);
        break;
      case 5 << 3 | WireReader::kVarint:
        ok = in.int32(&record->used_constructor_id);
        break;
      default:
        ok = in.skip(tag);
    }
    if (!ok) return false;
  }
  return true;
}

// Reads the graph message (Graph { repeated Node nodes = 1; int32
// last_node_id = 2; } and Node { int32 id = 1; string name = 2; bytes
// serialized_params = 3; repeated int32 children_ids = 4; int32
// used_constructor_id = 5; }) as the message parser does, but points at each
// record's parameters instead of copying them. Fields of another number or
// wire type are skipped, as unknown fields are.
bool read_graph(std::string_view bytes, GraphRecords* graph) {
  WireReader in(bytes);
  while (!in.at_end()) {
    const uint32_t tag = in.tag();
    if (tag == 0) return false;
    std::string_view body;
    bool ok = true;
    if (tag == (1 << 3 | WireReader::kLength)) {
      ok = in.view(&body) && read_record(body, &graph->nodes.emplace_back());
    } else if (tag == (2 << 3 | WireReader::kVarint)) {
      ok = in.int32(&graph->last_node_id);
    } else {
      ok = in.skip(tag);
    }
    if (!ok) return false;
  }
  return true;
}

GraphRecords read_graph_records(const char* bytes, std::size_t size) {
  GraphRecords graph;
  if (size > static_cast<std::size_t>(INT_MAX) || !read_graph(std::string_view(bytes, size), &graph)) {
    refuse("could not parse " + model_graph::Graph::descriptor()->full_name());
  }
  return graph;
}

// The records of a graph, by id, and an order that puts every record after
// the records of its inputs: only records the root reaches, each once.
class BuildPlan {
 public:
  explicit BuildPlan(const GraphRecords& graph) : graph(graph) {
    index_records();
    order_from_root();
  }

  const std::vector<int>& order() const { return build_order; }
  int record_of(int32_t id) const { return records.at(id); }

 private:
  void index_records() {
    records.reserve(graph.nodes.size());
    for (int i = 0; i < static_cast<int>(graph.nodes.size()); ++i) {
      const auto& record = graph.nodes[static_cast<std::size_t>(i)];
      auto [it, added] = records.emplace(record.id, i);
      // A node written once per path to it repeats its record unchanged.
      if (!added && !same_record(graph.nodes[static_cast<std::size_t>(it->second)], record)) {
        refuse("graph holds two different records for " + id_text(record.id));
      }
    }
  }

  int input_record(const NodeRecord& record, int32_t input_id) const {
    auto found = records.find(input_id);
    if (found == records.end()) {
      refuse(id_text(record.id) + " names input id " + std::to_string(input_id) +
             ", for which the graph holds no record");
    }
    return found->second;
  }

  // Depth first from the root without recursion; a record is placed when all
  // its inputs are placed.
  void order_from_root() {
    if (graph.nodes.empty()) refuse("graph holds no nodes");
    auto root = records.find(graph.last_node_id);
    if (root == records.end()) refuse("graph holds no record for its root, " + id_text(graph.last_node_id));

    enum State : uint8_t { kNew, kOpen, kPlaced };
    std::vector<State> state(graph.nodes.size(), kNew);
    struct Frame {
      int record;
      int next_input;
    };
    std::vector<Frame> path{{root->second, 0}};
    state[root->second] = kOpen;
    while (!path.empty()) {
      const int current = path.back().record;
      const auto& record = graph.nodes[static_cast<std::size_t>(current)];
      if (path.back().next_input < static_cast<int>(record.children_ids.size())) {
        const int32_t input_id = record.children_ids[static_cast<std::size_t>(path.back().next_input++)];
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

  const GraphRecords& graph;
  std::unordered_map<int32_t, int> records;
  std::vector<int> build_order;
};

// The inputs the rebuilt node holds must be the nodes its record names, in
// order: the plan's order rests on it.
void check_inputs(const NodeRecord& record, const std::shared_ptr<BaseNodeOp>& node, const NodeIdMap& ids) {
  const auto inputs = node->get_children();
  bool same = inputs.size() == record.children_ids.size();
  for (std::size_t i = 0; same && i < inputs.size(); ++i) {
    same = inputs[i].get() == ids.at(record.children_ids[i]).get();
  }
  if (!same) refuse(id_text(record.id) + " (" + record.name + "): its parameters name other inputs than its record");
}

}  // namespace

std::string serialize_graph(const ops::BaseOp& root) { return serialize_graph(root.get_node()); }

namespace {
// A node's parameter message with its memory blocks left out.
struct NodeParams {
  std::unique_ptr<google::protobuf::Message> message;
  std::vector<LeftOutBytes> left_out;
};
using ParamsMessages = std::vector<NodeParams>;

// With `params`, a node whose class gives its parameter message unserialised
// leaves its record's parameters empty and the message in `params` (one entry
// per record, without a message where the record holds its parameters).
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
      auto& entry = params->emplace_back();
      if (type) entry.message = type->params_message(*node, &entry.left_out);
    }
    if (!params || !params->back().message) record->set_serialized_params(node->serialize_params());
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

// Whether a node of the graph fetches memory: the worker asks for it and the
// host writes it where the graph's bytes were.
bool fetches_memory(const GraphRecords& graph) {
  for (const auto& record : graph.nodes) {
    const NodeType* type = NodeRegistry::find(record.name);
    if (!type) continue;
    const auto* descriptor = type->descriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      if (descriptor->field(i)->message_type() == model_graph::RawMemoryFetcher::descriptor()) return true;
    }
  }
  return false;
}

std::shared_ptr<ops::BaseOp> build_graph(const GraphRecords& graph, BlockReading blocks) {
  const BuildPlan plan(graph);
  const bool in_place = blocks == BlockReading::in_place && !fetches_memory(graph);
  NodeIdMap ids;
  for (int index : plan.order()) {
    const auto& record = graph.nodes[static_cast<std::size_t>(index)];
    NodePtr node = node_from_record(record, ids, in_place);
    if (!node) refuse(id_text(record.id) + ": the node factory built no node");
    check_inputs(record, node, ids);
    ids[record.id] = std::move(node);
  }
  return std::make_shared<ops::BaseOp>(ids.at(graph.last_node_id));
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

// A parameter message written as it would serialise with its memory blocks
// in it, each block's bytes copied once, straight from the block. Fields are
// serialised in the order of their numbers, so the message is written in
// pieces: the fields between two blocks (a copy of the message holding only
// them), then a block's record (its tag and length, the bytes as the
// record's first field, then the rest of the record).
class SplicedParams {
 public:
  explicit SplicedParams(const NodeParams& params) {
    static_assert(model_graph::RawMemoryObject::kDataFieldNumber == 1, "the bytes lead their record");
    std::vector<LeftOutBytes> blocks = params.left_out;
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
    const auto* descriptor = params.message->GetDescriptor();
    const auto* reflection = params.message->GetReflection();
    int from = 0;
    for (std::size_t i = 0; i <= blocks.size(); ++i) {
      const int to = i < blocks.size() ? blocks[i].field : INT_MAX;
      Piece piece;
      piece.fields.reset(params.message->New());
      piece.fields->CopyFrom(*params.message);
      for (int f = 0; f < descriptor->field_count(); ++f) {
        const auto* field = descriptor->field(f);
        if (field->number() <= from || field->number() >= to) reflection->ClearField(piece.fields.get(), field);
      }
      size_ += piece.fields->ByteSizeLong();
      if (i < blocks.size()) {
        const auto* field = descriptor->FindFieldByNumber(to);
        piece.block = blocks[i];
        piece.rest = &reflection->GetMessage(*params.message, field);
        piece.record_size =
            (piece.block.size > 0 ? length_delimited(piece.block.size) : 0) + piece.rest->ByteSizeLong();
        size_ += google::protobuf::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(to) << 3) +
                 google::protobuf::io::CodedOutputStream::VarintSize64(piece.record_size) + piece.record_size;
      }
      pieces_.push_back(std::move(piece));
      from = to;
    }
  }

  std::size_t size() const { return size_; }

  uint8_t* write(uint8_t* out) const {
    using google::protobuf::io::CodedOutputStream;
    for (const auto& piece : pieces_) {
      out = piece.fields->SerializeWithCachedSizesToArray(out);
      if (!piece.rest) continue;
      out = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(piece.block.field) << 3 | 2, out);
      out = CodedOutputStream::WriteVarint64ToArray(piece.record_size, out);
      if (piece.block.size > 0) {
        out = write_length_delimited_head(kDataTag, piece.block.size, out);
        platform::copy_bytes(out, piece.block.data, piece.block.size);
        out += piece.block.size;
      }
      out = piece.rest->SerializeWithCachedSizesToArray(out);
    }
    return out;
  }

 private:
  static constexpr uint8_t kDataTag = (1 << 3) | 2;  // RawMemoryObject.data, length-delimited
  struct Piece {
    std::unique_ptr<google::protobuf::Message> fields;
    LeftOutBytes block;
    const google::protobuf::Message* rest = nullptr;
    std::size_t record_size = 0;
  };
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

// A record split around its parameters: the fields before them and after.
struct RecordParts {
  model_graph::Node before;
  model_graph::Node after;
  std::unique_ptr<SplicedParams> params;
  std::size_t params_size = 0;
  std::size_t size = 0;
};
}  // namespace

// The same bytes the graph message serialises to, but each parameter message
// is written straight into place instead of into a string of its own first:
// a block of pixels among the parameters is copied once less.
struct GraphWriter::Parts {
  model_graph::Graph graph;
  ParamsMessages params;
  std::vector<RecordParts> records;
  model_graph::Graph last;
  std::size_t size = 0;
};

GraphWriter::GraphWriter(const std::shared_ptr<BaseNodeOp>& root) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.graph = graph_message(root, &p.params);
  if (auto field = util::find_invalid_utf8(p.graph)) refuse("text of " + *field + " is not UTF-8, not sent");
  for (const auto& entry : p.params) {
    if (!entry.message) continue;
    if (auto field = util::find_invalid_utf8(*entry.message)) refuse("text of " + *field + " is not UTF-8, not sent");
  }
  p.records.resize(static_cast<std::size_t>(p.graph.nodes_size()));
  for (int i = 0; i < p.graph.nodes_size(); ++i) {
    const auto& record = p.graph.nodes(i);
    auto& part = p.records[static_cast<std::size_t>(i)];
    const auto& entry = p.params[static_cast<std::size_t>(i)];
    if (entry.message) {
      part.before.set_id(record.id());
      part.before.set_name(record.name());
      *part.after.mutable_children_ids() = record.children_ids();
      part.after.set_used_constructor_id(record.used_constructor_id());
      part.params = std::make_unique<SplicedParams>(entry);
      part.params_size = part.params->size();
      part.size = part.before.ByteSizeLong() + (part.params_size > 0 ? length_delimited(part.params_size) : 0) +
                  part.after.ByteSizeLong();
    } else {
      part.size = record.ByteSizeLong();
    }
    p.size += length_delimited(part.size);
  }
  p.last.set_last_node_id(p.graph.last_node_id());
  p.size += p.last.ByteSizeLong();
  if (p.size > static_cast<std::size_t>(INT_MAX)) refuse("could not serialize " + p.graph.GetTypeName());
}

GraphWriter::GraphWriter(const ops::BaseOp& root) : GraphWriter(root.get_node()) {}

GraphWriter::~GraphWriter() = default;

std::size_t GraphWriter::size() const { return parts_->size; }

void GraphWriter::write(char* bytes) const {
  const Parts& p = *parts_;
  auto* out = reinterpret_cast<uint8_t*>(bytes);
  for (int i = 0; i < p.graph.nodes_size(); ++i) {
    const auto& part = p.records[static_cast<std::size_t>(i)];
    out = write_length_delimited_head(kNodesTag, part.size, out);
    if (!part.params) {
      out = p.graph.nodes(i).SerializeWithCachedSizesToArray(out);
      continue;
    }
    out = part.before.SerializeWithCachedSizesToArray(out);
    if (part.params_size > 0) {
      out = write_length_delimited_head(kParamsTag, part.params_size, out);
      out = part.params->write(out);
    }
    out = part.after.SerializeWithCachedSizesToArray(out);
  }
  p.last.SerializeWithCachedSizesToArray(out);
}

void serialize_graph_to(const std::shared_ptr<BaseNodeOp>& root, const std::function<char*(std::size_t)>& place) {
  const GraphWriter writer(root);
  writer.write(place(writer.size()));
}

std::shared_ptr<ops::BaseOp> deserialize_graph(const std::string& bytes) {
  return deserialize_graph(bytes.data(), bytes.size());
}

std::shared_ptr<ops::BaseOp> deserialize_graph(const char* bytes, std::size_t size, BlockReading blocks) {
  return build_graph(read_graph_records(bytes, size), blocks);
}

}  // namespace kesto::computation_graph
