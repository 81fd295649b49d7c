// Recent results of the process by content hash: the values of nodes tagged
// for caching and the outputs of model runs. Bounded, least recently used
// entries go first. Values are copied in and out, so no caller shares the
// stored object (tensors inside are shared handles, not copied data).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <variant>
#include <vector>

#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/kesto_hash.h"

namespace kesto::workload_management {

// One node value, or all outputs of one model run.
using CacheValue = std::variant<ml_core::KestoIValue, std::vector<ml_core::KestoIValue>>;

class ResultCache {
 public:
  static constexpr int16_t kDefaultCapacity = 32;

  // Stores a copy under `hash`, evicting the least recently used entry when
  // the cache is full; the hash becomes the most recently used.
  void insert(const CacheValue& value, const ml_core::KestoHash& hash);
  // A new copy of the stored value (the hash becomes the most recently used),
  // or empty.
  std::shared_ptr<CacheValue> find(const ml_core::KestoHash& hash);
  void clear();

  // The two steps on the entry map that insert and find use.
  void add(const ml_core::KestoHash& hash, std::shared_ptr<CacheValue> value);
  std::shared_ptr<CacheValue> get(const ml_core::KestoHash& hash);

  bool contains(const ml_core::KestoHash& hash) const;
  void set_capacity(int16_t capacity) { this->capacity = capacity; }
  int16_t get_capacity() const { return capacity; }
  // Least recently used first.
  const std::vector<ml_core::KestoHash>& get_keys() const { return keys; }

 private:
  std::vector<ml_core::KestoHash> keys;
  std::map<ml_core::KestoHash, std::shared_ptr<CacheValue>> entries;
  int16_t capacity = kDefaultCapacity;
  std::recursive_mutex mutex;
};

// The process's one cache. It is built in place before any static
// initialiser of a source that includes this header runs, and destroyed after
// the last of them and the last world object are gone, so a host may keep its
// world object in static storage.
ResultCache& get_result_cache();

// Holds the cache alive; the first holder builds it, the last destroys it.
struct ResultCacheLifetime {
  ResultCacheLifetime();
  ~ResultCacheLifetime();
  ResultCacheLifetime(const ResultCacheLifetime&) = delete;
  ResultCacheLifetime& operator=(const ResultCacheLifetime&) = delete;
};
static const ResultCacheLifetime result_cache_lifetime;

// Each hash with the hash's own stream output, without separator.
std::ostream& operator<<(std::ostream& out, const std::vector<ml_core::KestoHash>& keys);

}  // namespace kesto::workload_management
