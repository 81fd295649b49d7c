// Walks over a whole graph that must not recurse over its depth: hosts run
// the engine on secondary threads with small stacks (512 KiB is common), and
// a chain of a few thousand nodes would overflow them.
#pragma once

#include "computation_graph/graph_node.h"

namespace kesto {

// Hashes every node below `node` that has no hash yet, inputs first, so that
// hashing `node` itself descends one level only.
void hash_inputs_first(BaseNodeOp& node);

// Releases a dying node's inputs. Inputs whose last owner this was die in a
// loop here instead of inside each other's destructors.
void release_inputs(NodeList inputs);

// Allocator for nodes made with std::allocate_shared: when a node dies, its
// inputs are taken out first and released by release_inputs, so freeing a
// long chain does not nest one destructor per node.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void destroy(U* node) {
    NodeList inputs = node->take_inputs();
    node->~U();
    release_inputs(std::move(inputs));
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const NodeAllocator<U>&) const {
    return false;
  }
};

}  // namespace kesto
