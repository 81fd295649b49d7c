// Rebuilds one node of a received graph from its record: the node type by
// name, the constructor by index, its arguments from the parameter message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "computation_graph/graph_node.h"

namespace kesto {

// A node's record as read from a graph's bytes. The parameters stay where
// they are in those bytes, so a block of pixels among them is not copied
// before its node takes it.
struct NodeRecord {
  int32_t id = 0;
  std::string name;
  std::string_view params;
  std::vector<int32_t> children_ids;
  int32_t used_constructor_id = 0;
};

// The new node, carrying the record's id as its received id. Its inputs are
// looked up in `ids`, which the call leaves as it was. An unknown type name,
// a constructor index the type does not have, parameters that do not parse
// and a builder that yields no node are logged and thrown
// (std::runtime_error); failures of the node's own constructor pass through.
// With `blocks_in_place`, memory blocks among the parameters are not copied:
// the node's memory objects refer to the record's bytes, which must then
// stay as they are for as long as the node may read them.
NodePtr node_from_record(const NodeRecord& record, const NodeIdMap& ids, bool blocks_in_place = false);

}  // namespace kesto
