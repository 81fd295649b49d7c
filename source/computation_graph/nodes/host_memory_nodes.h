// Sources that bring host memory into a graph as a tensor: a memory block
// handed over when the graph is built, or a fetcher that delivers the block
// only when the node is evaluated.
#pragma once

#include <memory>
#include <string>

#include "computation_graph/node_member_wire.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/raw_memory.h"

namespace kesto {

// Shares the memory object with its creator; a run reads the CPU bytes in
// place (the evaluator copies out whatever outlives its call). An empty
// memory object is refused at construction.
class FromRawMemoryOp final : public Node<FromRawMemoryOp, model_graph_nodes::FromRawMemoryOp> {
 public:
  Param<std::shared_ptr<RawMemoryObject>> memory_object;

  static constexpr auto params() { return param_list(&Self::memory_object); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::memory_object)); }
  void init_element_options();
  KESTO_NODE_RUN;
};

// Described from the fetcher's metadata; fetches once per run. Only a move to
// MPS follows `device`. An empty fetcher is refused at construction.
class FromRawMemoryFetcherOp final : public Node<FromRawMemoryFetcherOp, model_graph_nodes::FromRawMemoryFetcherOp> {
 public:
  Param<std::shared_ptr<RawMemoryFetcher>> memory_fetcher;
  Param<ml_core::DeviceEnum> device;

  static constexpr auto params() { return param_list(&Self::memory_fetcher, &Self::device); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::memory_fetcher, &Self::device)); }
  void init_element_options();
  bool is_memory_fetcher() override { return true; }
  RawMemoryFetchResult fetch_raw_memory() override { return memory_fetcher.value->fetch(); }
  std::string fetcher_to_string() override { return memory_fetcher.value->to_string(); }
  KESTO_NODE_RUN;
};

}  // namespace kesto
