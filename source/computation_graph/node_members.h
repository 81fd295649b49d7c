// Per-parameter helpers of the node classes: which bytes of a parameter go
// into a node's content hash, when two parameters are equal, and which nodes a
// parameter contributes to the graph's edges. The hash bytes are part of the
// result-cache keys and the saved-tensor keys: never change them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "computation_graph/graph_node.h"
#include "ml_core/inference_args.h"
#include "ml_core/kesto_hash.h"
#include "ml_core/kesto_index.h"
#include "ml_core/lab_norms.h"
#include "ml_core/raw_memory.h"

namespace kesto {

// Numbers are mixed as their bytes in memory order (little-endian).
template <class T>
inline void mix_bytes_into_hash(ml_core::KestoHash& hash, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  ml_core::mixDataIntoHash(&value, sizeof(T), hash);
}

inline void mix_member_into_hash(ml_core::KestoHash& hash, int32_t value) { mix_bytes_into_hash(hash, value); }
inline void mix_member_into_hash(ml_core::KestoHash& hash, uint32_t value) { mix_bytes_into_hash(hash, value); }
inline void mix_member_into_hash(ml_core::KestoHash& hash, unsigned char value) { mix_bytes_into_hash(hash, value); }
inline void mix_member_into_hash(ml_core::KestoHash& hash, bool value) {
  const unsigned char byte = value ? 1 : 0;
  mix_bytes_into_hash(hash, byte);
}
inline void mix_member_into_hash(ml_core::KestoHash& hash, float value) { mix_bytes_into_hash(hash, value); }
inline void mix_member_into_hash(ml_core::KestoHash& hash, double value) { mix_bytes_into_hash(hash, value); }
// Enumerations as their 32-bit number.
template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
inline void mix_member_into_hash(ml_core::KestoHash& hash, E value) {
  mix_bytes_into_hash(hash, static_cast<int32_t>(value));
}
void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<int64_t>& values);
void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<int>& values);
void mix_member_into_hash(ml_core::KestoHash& hash, const std::string& text);
void mix_member_into_hash(ml_core::KestoHash& hash, const ml_core::KestoHash& value);
void mix_member_into_hash(ml_core::KestoHash& hash, const ml_core::LAB_NORMS& norms);
void mix_member_into_hash(ml_core::KestoHash& hash, const ml_core::InferenceArgsCollection& args);
// The hash held in the metadata of the memory, or of what the fetcher will
// deliver.
void mix_member_into_hash(ml_core::KestoHash& hash, const std::shared_ptr<RawMemoryObject>& memory);
void mix_member_into_hash(ml_core::KestoHash& hash, const std::shared_ptr<RawMemoryFetcher>& fetcher);
// The host fetcher's metadata, asked afresh at every use. A fetcher that
// answers none is refused (std::invalid_argument "raw memory fetcher
// describes no memory") instead of being read through.
std::shared_ptr<RawMemoryMetadata> fetcher_metadata(RawMemoryFetcher& fetcher);
// An empty input mixes nothing.
void mix_member_into_hash(ml_core::KestoHash& hash, const NodePtr& node);
// An empty entry is refused: "cannot calculate hash on null node".
void mix_member_into_hash(ml_core::KestoHash& hash, const NodeList& nodes);
// Slices as the low 32 bits of start, step and stop; integers as their low
// 32 bits; nodes by their hash; a none entry as a marker of its own.
void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<ml_core::KestoIndex>& indices);

// Both empty: equal; one empty: unequal; else the first node's is_equal.
bool nodes_equal(const NodePtr& a, const NodePtr& b);
// Same length and pairwise nodes_equal, stopping at the first difference.
bool node_lists_equal(const NodeList& a, const NodeList& b);

void count_child_nodes(const NodePtr& node, int& count);
void count_child_list_nodes(const NodeList& nodes, int& count);

// The nodes a parameter contributes to the graph's edges, in order.
NodeList children_of(const NodePtr& node);
NodeList children_of(const NodeList& nodes);
NodeList children_of(const std::vector<ml_core::KestoIndex>& indices);
template <class T>
NodeList children_of(const T&) {
  return {};
}

// The node a node entry of an index list holds, as this build's node type;
// empty when the entry holds none.
NodePtr index_entry_node(const ml_core::KestoIndex& entry);

}  // namespace kesto
