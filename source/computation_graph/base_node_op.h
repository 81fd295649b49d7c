// The base of every graph node. It carries what both engine builds need to
// build, describe, hash, count and serialise a graph: the node number, the
// content hash, the caching tag and the output description. Evaluation state
// lives in NodeOp, which only libengine_full has.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "ai-schemas/model_metadata.pb.h"
#include "ml_core/kesto_hash.h"
#include "ml_core/raw_memory.h"
#include "ml_core/tags.h"

namespace kesto {

// Nodes are created with std::make_shared of their concrete class and only
// destroyed through that pointer, so the destructor is not virtual; it is
// protected so that nothing deletes a node through this base.
class BaseNodeOp {
 public:
  BaseNodeOp();
  BaseNodeOp(const BaseNodeOp&) = delete;
  BaseNodeOp& operator=(const BaseNodeOp&) = delete;

  // Virtual operations, in slot order.
  virtual ml_core::KestoHash hash();
  virtual std::string serialize_params();
  virtual std::string get_op_name();
  virtual bool is_memory_fetcher();
  virtual bool is_equal(const BaseNodeOp* other);
  virtual void validate();
  virtual std::string fetcher_to_string();
  virtual void count_nodes(int& count);
  virtual RawMemoryFetchResult fetch_raw_memory();
  virtual void update_element_options();
  virtual void infer_element_options();
  virtual std::vector<std::shared_ptr<BaseNodeOp>> get_children();
  virtual std::vector<std::shared_ptr<BaseNodeOp>> get_extra_children();
  virtual std::vector<int64_t> get_sizes();

  // Identity.
  int32_t get_node_number() const { return node_number; }
  int32_t get_constructor_index() const { return constructor_index; }
  int64_t get_received_id() const { return received_id; }
  void set_received_id(int64_t id) { received_id = id; }
  // Mangled type-information name of the concrete class, e.g. "N5kesto5AbsOpE".
  const char* type_name() const { return typeid(*this).name(); }
  std::string get_type_name() const { return type_name(); }
  // Type name, a blank and the node number: how log lines name a node.
  std::string node_display_name() const;

  bool operator==(const BaseNodeOp& other) { return is_equal(&other); }
  bool operator!=(const BaseNodeOp& other) { return !is_equal(&other); }

  // Hash and caching.
  bool has_hash() const { return hash_cached; }
  // The value counts as the node's hash from now on, whether or not the node
  // computed its own hash before.
  void set_hash(const ml_core::KestoHash& value);
  bool is_tagged_for_caching() const { return tagged_for_caching; }
  void set_tag_for_caching(bool tag) { tagged_for_caching = tag; }

  // Counting: get_n_nodes counts with count_nodes and then clears the marks
  // it left, so that every count sees the whole graph.
  bool is_visited() const { return visited; }
  void clear_visited_marks();

  // Output description.
  std::shared_ptr<BaseNodeOp> first_child();
  model_metadata::ElementOptionsMessage get_element_options() const { return element_options; }
  const model_metadata::ElementOptionsMessage& element_options_ref() const { return element_options; }
  void set_element_options(const model_metadata::ElementOptionsMessage& options) { element_options = options; }
  bool has_meta_tensor() const { return element_options.has_meta_tensor(); }
  // Makes the description a meta tensor first when it holds something else.
  model_metadata::MetaTensorDescriptorMessage* mutable_meta_tensor();
  void set_element_value_range(int norm);
  static void set_descriptor_sizes(model_metadata::MetaTensorDescriptorMessage& descriptor,
                                   const std::vector<int64_t>& sizes);
  static std::vector<int64_t> sizes_from_element_options(const model_metadata::ElementOptionsMessage& options);

  ml_core::DataTypeEnum get_type() const;
  ml_core::OrderEnum get_order() const;
  ml_core::ColorFormatEnum get_color_format() const;
  ml_core::DeviceEnum get_device() const;
  int get_width();
  int get_height();
  int get_channels();
  int get_batch();

  static void reset_node_counter();

 protected:
  ~BaseNodeOp() = default;

  bool visited = false;
  bool hash_cached = false;
  int32_t constructor_index = 0;
  int64_t received_id = 0;
  int32_t node_number;
  bool tagged_for_caching = false;
  ml_core::KestoHash cached_hash;
  model_metadata::ElementOptionsMessage element_options;
};

// Formats a node's display name only when a log line is actually written.
struct NodeName {
  const BaseNodeOp* node;
};

}  // namespace kesto

template <>
struct fmt::formatter<kesto::NodeName> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  // Written straight into the line: no text of the name is built first.
  template <typename Context>
  auto format(const kesto::NodeName& name, Context& ctx) const {
    const std::string_view type = name.node->type_name();
    const fmt::format_int number(name.node->get_node_number());
    auto out = std::copy(type.begin(), type.end(), ctx.out());
    *out++ = ' ';
    return std::copy(number.data(), number.data() + number.size(), out);
  }
};
