// The public handle of one graph node. Every graph-building class of
// kesto::ops is such a handle; hosts pass them around as
// std::shared_ptr<kesto::ops::BaseOp>.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "computation_graph/base_node_op.h"
#include "ml_core/kesto_hash.h"
#include "ml_core/tags.h"

namespace kesto::ops {

class BaseOp {
 public:
  BaseOp() = default;
  explicit BaseOp(std::shared_ptr<BaseNodeOp> node) : node(std::move(node)) {}
  BaseOp(const BaseOp& other) = default;
  // Shares the other handle's node, as copying does.
  BaseOp& operator=(const BaseOp& other);

  int get_width();
  int get_height();
  // The number of distinct nodes of the graph below this handle.
  int get_n_nodes();
  ml_core::DeviceEnum get_device();
  ml_core::OrderEnum get_order();
  ml_core::DataTypeEnum get_type();
  ml_core::ColorFormatEnum get_color_format();
  std::vector<int64_t> get_sizes();
  ml_core::KestoHash hash();
  // From now on the node's hash is `value`, whether or not it was computed.
  void set_hash(ml_core::KestoHash value);
  void tag_for_caching(bool tag);
  void print_types();

  const std::shared_ptr<BaseNodeOp>& get_node() const { return node; }

 protected:
  std::shared_ptr<BaseNodeOp> node;
};

}  // namespace kesto::ops
