/*
 * Supplies the per-parameter hash mixing, node equality, node counting and edge listing that node
 * classes use. Hash overloads feed raw bytes, characters or nested hashes into the ml_core mixing
 * functions. Unusable input is logged at level 4 and then thrown. Equality and counting run as
 * explicit worklist walks. The outermost call of nodes_equal or count_child_nodes installs a
 * thread-local list through Scoped, and any call made while that walk runs only pushes onto the
 * list, so deep graphs do not deepen the call stack.
 */
#include "computation_graph/node_members.h"

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "computation_graph/ops/base_op.h"
#include "logsink/logger.h"

namespace kesto {

namespace {
using Logging::logger;
}  // namespace

void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<int64_t>& values) {
  // An empty vector mixes no bytes at all; {1, 2} mixes 16 bytes.
  if (!values.empty()) ml_core::mixDataIntoHash(values.data(), values.size() * sizeof(int64_t), hash);
}

void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<int>& values) {
  if (!values.empty()) ml_core::mixDataIntoHash(values.data(), values.size() * sizeof(int), hash);
}

void mix_member_into_hash(ml_core::KestoHash& hash, const std::string& text) { ml_core::mixCharsIntoHash(text, hash); }

void mix_member_into_hash(ml_core::KestoHash& hash, const ml_core::KestoHash& value) {
  ml_core::mixHashIntoHash(value, hash);
}

// The three fields are mixed as raw bytes in this fixed order, so reordering them changes every
// stored hash.
void mix_member_into_hash(ml_core::KestoHash& hash, const ml_core::LAB_NORMS& norms) {
  mix_bytes_into_hash(hash, norms.l_norm);
  mix_bytes_into_hash(hash, norms.l_cent);
  mix_bytes_into_hash(hash, norms.ab_norm);
}

void mix_member_into_hash(ml_core::KestoHash& hash, const ml_core::InferenceArgsCollection& args) {
  ml_core::mixHashIntoHash(ml_core::hashInferenceArgs(args), hash);
}

void mix_member_into_hash(ml_core::KestoHash& hash, const std::shared_ptr<RawMemoryObject>& memory) {
  ml_core::mixHashIntoHash(memory->get_hash(), hash);
}

std::shared_ptr<RawMemoryMetadata> fetcher_metadata(RawMemoryFetcher& fetcher) {
  auto metadata = fetcher.get_metadata();
  if (!metadata) {
    logger.log(4, "{}", "raw memory fetcher describes no memory");
    throw std::invalid_argument("raw memory fetcher describes no memory");
  }
  return metadata;
}

void mix_member_into_hash(ml_core::KestoHash& hash, const std::shared_ptr<RawMemoryFetcher>& fetcher) {
  // Going through fetcher_metadata turns a fetcher with no metadata into an exception instead of a
  // null dereference.
  ml_core::mixHashIntoHash(fetcher_metadata(*fetcher)->get_hash(), hash);
}

void mix_member_into_hash(ml_core::KestoHash& hash, const NodePtr& node) {
  if (node) ml_core::mixHashIntoHash(node->hash(), hash);
}

void mix_member_into_hash(ml_core::KestoHash& hash, const NodeList& nodes) {
  for (const auto& node : nodes) {
    if (!node) {
      logger.log(4, "{}", "cannot calculate hash on null node");
      // The exception carries no message; the reason appears only in the log.
      throw std::exception();
    }
    ml_core::mixHashIntoHash(node->hash(), hash);
  }
}

void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<ml_core::KestoIndex>& indices) {
  for (const auto& entry : indices) {
    if (entry.is_slice()) {
      const auto& slice = entry.get_slice();
      // Each slice field is cut to 32 bits and mixed in the order start, step, stop; the slice
      // 0:10:2 mixes 0, then 2, then 10, at 4 bytes each.
      mix_bytes_into_hash(hash, static_cast<int32_t>(slice.start));
      mix_bytes_into_hash(hash, static_cast<int32_t>(slice.step));
      mix_bytes_into_hash(hash, static_cast<int32_t>(slice.stop));
    } else if (entry.is_integer()) {
      mix_bytes_into_hash(hash, static_cast<int32_t>(entry.get_integer()));
    } else if (entry.is_node()) {
      // Index lists are refused at construction when a node entry is empty.
      ml_core::mixHashIntoHash(entry.get_node()->get_node()->hash(), hash);
    } else if (entry.is_none()) {
      // A new axis: a marker no number or slice mixes.
      ml_core::mixCharsIntoHash("<new axis>", hash);
    } else {
      // Any entry kind not handled above ends hashing with an exception.
      logger.log(4, "{}", "only slice is implemented");
      throw std::exception();
    }
  }
}

namespace {
// Pairs of nodes still to compare, while an equality walk runs on this thread.
thread_local std::vector<std::pair<GraphNode*, const GraphNode*>>* pending_comparisons = nullptr;
// Nodes still to count, while a counting walk runs on this thread.
thread_local std::vector<GraphNode*>* pending_counts = nullptr;

// Sets the thread-local slot for the lifetime of a walk and clears it on exit, including when a
// node's comparison or count throws, so the next call starts a fresh walk.
template <class T>
class Scoped {
 public:
  Scoped(T*& slot, T* value) : slot_(slot) { slot_ = value; }
  ~Scoped() { slot_ = nullptr; }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  T*& slot_;
};
}  // namespace

bool nodes_equal(const NodePtr& a, const NodePtr& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  logger.log(0, "my {}", a->type_name());
  logger.log(0, "other {}", b->type_name());
  // Inside a walk the pair joins the walk's list; each node then compares
  // only its own parameters, and no comparison nests in another.
  if (pending_comparisons) {
    pending_comparisons->emplace_back(a.get(), b.get());
    // This true is provisional: the outermost call's loop later compares the pair and returns
    // false if they differ.
    return true;
  }
  std::vector<std::pair<GraphNode*, const GraphNode*>> pending{{a.get(), b.get()}};
  // Graphs with shared inputs reach a pair many times; compare it once.
  std::set<std::pair<GraphNode*, const GraphNode*>> compared;
  Scoped<std::vector<std::pair<GraphNode*, const GraphNode*>>> walk(pending_comparisons, &pending);
  while (!pending.empty()) {
    const auto pair = pending.back();
    pending.pop_back();
    // A pair that was already compared is skipped, so a shared input is compared once however many
    // parents reach it.
    if (!compared.insert(pair).second) continue;
    // The first unequal pair ends the walk with false, and the pairs still pending are dropped.
    if (!pair.first->is_equal(pair.second)) return false;
  }
  return true;
}

bool node_lists_equal(const NodeList& a, const NodeList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!nodes_equal(a[i], b[i])) return false;
  }
  return true;
}

void count_child_nodes(const NodePtr& node, int& count) {
  if (pending_counts) {
    pending_counts->push_back(node.get());
    return;
  }
  std::vector<GraphNode*> pending{node.get()};
  Scoped<std::vector<GraphNode*>> walk(pending_counts, &pending);
  while (!pending.empty()) {
    GraphNode* next = pending.back();
    pending.pop_back();
    // Empty entries add nothing to the count.
    if (next) next->count_nodes(count);
  }
}

void count_child_list_nodes(const NodeList& nodes, int& count) {
  for (const auto& node : nodes) count_child_nodes(node, count);
}

NodeList children_of(const NodePtr& node) {
  // A missing input contributes no edge.
  if (!node) return {};
  return {node};
}

// The list is returned as it stands, with any empty entries kept.
NodeList children_of(const NodeList& nodes) { return nodes; }

NodeList children_of(const std::vector<ml_core::KestoIndex>& indices) {
  NodeList children;
  for (const auto& entry : indices) {
    // An entry whose handle is empty adds an empty pointer rather than being skipped.
    if (entry.is_node()) children.push_back(index_entry_node(entry));
  }
  return children;
}

NodePtr index_entry_node(const ml_core::KestoIndex& entry) {
  const auto& handle = entry.get_node();
  if (!handle) return nullptr;
#ifdef KESTO_FULL_BUILD
  // dynamic_pointer_cast yields an empty pointer when the held node is not a NodeOp.
  return std::dynamic_pointer_cast<NodeOp>(handle->get_node());
#else
  return handle->get_node();
#endif
}

}  // namespace kesto
