#include "computation_graph/node_factory.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>

#include "computation_graph/node_registry.h"
#include "logsink/logger.h"
#include "proto/message_io.h"
#include "proto/wire_reader.h"
#include "source/computation_graph/schema/graph.pb.h"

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

// The bytes of a parameter message split in two: the message without the
// data of its memory blocks, for the message parser, and the data of each
// block where it lies. Parsing the first gives what parsing the whole would,
// but for the blocks' data: fields are copied as they stand, and of several
// data fields in a block's records the last counts, as the parser merges
// them. False for bytes the parser would refuse.
class BlockSplitter {
 public:
  explicit BlockSplitter(const google::protobuf::Descriptor* type) : type_(type) {}

  bool split(std::string_view bytes, std::string* rest, BlocksInPlace* blocks) const {
    util::WireReader in(bytes);
    while (!in.at_end()) {
      const std::size_t start = in.position();
      const uint32_t tag = in.tag();
      if (tag == 0) return false;
      std::string_view body;
      if (!holds_block(tag)) {
        if (!in.skip(tag)) return false;
        rest->append(bytes.substr(start, in.position() - start));
      } else if (!in.view(&body) || !split_record(tag, body, rest, blocks)) {
        return false;
      }
    }
    return true;
  }

 private:
  using WireFormatLite = google::protobuf::internal::WireFormatLite;
  using CodedOutputStream = google::protobuf::io::CodedOutputStream;
  static constexpr uint32_t kDataTag = 1 << 3 | WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

  // A length-delimited field of the message that holds a block's record.
  bool holds_block(uint32_t tag) const {
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return false;
    const auto* field = type_->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
    return field && !field->is_repeated() && field->message_type() == model_graph::RawMemoryObject::descriptor();
  }

  static bool split_record(uint32_t tag, std::string_view record, std::string* rest, BlocksInPlace* blocks) {
    std::string kept;
    std::optional<std::string_view> data;
    util::WireReader in(record);
    while (!in.at_end()) {
      const std::size_t start = in.position();
      const uint32_t inner = in.tag();
      if (inner == 0) return false;
      if (inner == kDataTag) {
        std::string_view bytes;
        if (!in.view(&bytes)) return false;
        data = bytes;
      } else {
        if (!in.skip(inner)) return false;
        kept.append(record.substr(start, in.position() - start));
      }
    }
    uint8_t head[10];  // two varints of 32 bits
    uint8_t* end = CodedOutputStream::WriteVarint32ToArray(tag, head);
    end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(kept.size()), end);
    rest->append(reinterpret_cast<const char*>(head), static_cast<std::size_t>(end - head));
    rest->append(kept);
    if (data) (*blocks)[static_cast<int>(WireFormatLite::GetTagFieldNumber(tag))] = *data;
    return true;
  }

  const google::protobuf::Descriptor* type_;
};

bool has_block_fields(const google::protobuf::Descriptor* type) {
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->message_type() == model_graph::RawMemoryObject::descriptor()) return true;
  }
  return false;
}
}  // namespace

NodePtr node_from_record(const NodeRecord& record, const NodeIdMap& ids, bool blocks_in_place) {
  const NodeType* type = NodeRegistry::find(record.name);
  if (!type) refuse("node id " + std::to_string(record.id) + ": unknown node type " + quoted(record.name));
  const int index = record.used_constructor_id;
  if (index < 0 || index >= type->constructor_count) {
    refuse("node id " + std::to_string(record.id) + ": " + record.name + " has no constructor " +
           std::to_string(index));
  }
  std::unique_ptr<google::protobuf::Message> params(type->prototype().New());
  NodePtr node;
  if (blocks_in_place && has_block_fields(type->descriptor())) {
    std::string rest;
    BlocksInPlace blocks;
    if (!BlockSplitter(type->descriptor()).split(record.params, &rest, &blocks)) {
      refuse("could not parse " + type->descriptor()->full_name());
    }
    util::parse_checked(*params, rest);
    node = type->rebuild_over(*params, ids, index, blocks);
  } else {
    util::parse_checked(*params, record.params.data(), record.params.size());
    node = type->rebuild(*params, ids, index);
  }
  if (!node) {
    refuse("node id " + std::to_string(record.id) + ": " + record.name + " constructor " + std::to_string(index) +
           " built no node");
  }
  node->set_received_id(record.id);
  return node;
}

}  // namespace kesto
