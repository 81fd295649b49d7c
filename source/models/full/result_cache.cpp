/*
 * Keeps recent results under their content hash in two containers that must stay in step:
 * `entries` maps each hash to its shared value, and `keys` lists the same hashes from least to
 * most recently used. `insert` evicts the front key when the cache is full, stores an owned copy
 * through `add` and moves the hash to the back. `find` moves a hit to the back and returns a fresh
 * copy. The cache object lives in raw static storage: the first lifetime holder builds it there
 * and the last one destroys it.
 */
#include "models/full/result_cache.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <exception>

#include "logsink/logger.h"
#include "ml_core/full/borrowed_memory.h"

namespace kesto::workload_management {

namespace {
using Logging::logger;

// Zero for a single value, one for a list of outputs; used only in log lines.
std::size_t alternative_index(const CacheValue& value) { return value.index(); }

// The stored variant keeps the alternative it came in with; a list is copied first and then each
// entry is converted in place.
CacheValue owned(const CacheValue& value) {
  if (const auto* single = std::get_if<ml_core::KestoIValue>(&value)) return ml_core::ownedValue(*single);
  std::vector<ml_core::KestoIValue> list = std::get<std::vector<ml_core::KestoIValue>>(value);
  for (auto& entry : list) entry = ml_core::ownedValue(entry);
  return list;
}
}  // namespace

namespace {
// Constant-initialised, so they hold before any dynamic initialiser runs.
std::atomic<int> holders{0};
// Plain aligned bytes have no constructor, so they are usable before any dynamic initialiser runs.
alignas(ResultCache) unsigned char storage[sizeof(ResultCache)];
}  // namespace

// The object was made with placement new in a byte array, hence the launder; it is valid only
// while at least one holder exists.
ResultCache& get_result_cache() { return *std::launder(reinterpret_cast<ResultCache*>(storage)); }

ResultCacheLifetime::ResultCacheLifetime() {
  // fetch_add returns the count from before the call, so only the holder that sees zero builds the
  // cache.
  if (holders.fetch_add(1) == 0) new (storage) ResultCache();
}

ResultCacheLifetime::~ResultCacheLifetime() {
  // A previous count of 1 means this was the last holder.
  if (holders.fetch_sub(1) == 1) get_result_cache().~ResultCache();
}

void ResultCache::insert(const CacheValue& value, const ml_core::KestoHash& hash) {
  // A capacity of zero or less turns caching off.
  if (capacity < 1) return;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // For example, with the default capacity of 32 and 32 keys, the least recently used key is
  // dropped before the new value goes in.
  if (keys.size() == static_cast<std::size_t>(capacity)) {
    logger.log(1, "cache is full, delete first element");
    const ml_core::KestoHash oldest = keys.front();
    keys.erase(keys.begin());
    auto it = entries.find(oldest);
    if (it == entries.end()) {
      logger.log(4, "{}", "entry not in map, should not happen");
      throw std::exception();
    }
    entries.erase(it);
  }
  // An entry outlives the evaluation: it never reads borrowed host memory.
  auto stored = std::make_shared<CacheValue>(owned(value));
  const std::size_t index = alternative_index(*stored);
  add(hash, std::move(stored));
  logger.log(2, "added {} with type {}", hash.h0, index);
  // Re-inserting a present hash leaves it in `keys` once, at the back.
  auto place = std::find(keys.begin(), keys.end(), hash);
  if (place != keys.end()) keys.erase(place);
  keys.push_back(hash);
  // Any other outcome means the two containers have drifted apart.
  if (keys.size() != entries.size()) {
    logger.log(4, "cache sizes problem");
    throw std::exception();
  }
}

std::shared_ptr<CacheValue> ResultCache::find(const ml_core::KestoHash& hash) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  logger.log(0, "try to find entry {}", hash.h0);
  auto place = std::find(keys.begin(), keys.end(), hash);
  if (place == keys.end()) {
    logger.log(2, "found no entry for hash in cache server ");
    return nullptr;
  }
  auto stored = get(hash);
  if (!stored) {
    logger.log(1, "entry not in map, should not happen");
    throw std::exception();
  }
  // The caller receives its own variant, but tensors inside it are still shared handles.
  auto copy = std::make_shared<CacheValue>(*stored);
  logger.log(2, "found entry for hash in cache server with type {}", alternative_index(*copy));
  // A hit becomes the most recently used key.
  keys.erase(place);
  keys.push_back(hash);
  return copy;
}

void ResultCache::clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (auto& entry : entries) {
    logger.log(1, "{}", fmt::ptr(entry.second.get()));
    entry.second.reset();
  }
  entries.clear();
  keys.clear();
}

void ResultCache::add(const ml_core::KestoHash& hash, std::shared_ptr<CacheValue> value) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // A duplicate hash replaces the stored value. `add` never touches `keys`, so a direct caller
  // must keep `keys` in step.
  auto it = entries.find(hash);
  if (it != entries.end()) {
    logger.log(1, "entry already in map");
    it->second = std::move(value);
  } else {
    entries.emplace(hash, std::move(value));
  }
}

std::shared_ptr<CacheValue> ResultCache::get(const ml_core::KestoHash& hash) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = entries.find(hash);
  return it == entries.end() ? nullptr : it->second;
}

bool ResultCache::contains(const ml_core::KestoHash& hash) const { return entries.count(hash) != 0; }

std::ostream& operator<<(std::ostream& out, const std::vector<ml_core::KestoHash>& keys) {
  for (const auto& key : keys) out << key;
  return out;
}

}  // namespace kesto::workload_management
