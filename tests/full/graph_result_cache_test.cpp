// The result cache: least-recently-used eviction, replacement, copies in and
// out, and its log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logsink/capture_sink.h"
#include "models/full/result_cache.h"
#include "models/kesto_world.h"

#include <cstdlib>

namespace {

using kesto::ml_core::KestoHash;
using kesto::ml_core::KestoIValue;
using kesto::workload_management::CacheValue;
using kesto::workload_management::ResultCache;

// Builds a key from i in its first part and zeros in the other three, so the keys of these tests
// differ only in that first part and key(1) never equals key(2).
KestoHash key(int i) { return KestoHash(i, 0, 0, 0); }

// An entry counts as held when find returns non-null. The eviction cases count such a find as a
// use: the second case relies on it to protect key 1.
bool holds(ResultCache& cache, int i) { return cache.find(key(i)) != nullptr; }

// The cache's bookkeeping lines are at debug level.
struct DebugLogging {
  // Level 0 lets the captured log see the cache's debug lines. The destructor sets level 2 when
  // the test's scope ends, also when an ASSERT leaves the test early.
  DebugLogging() { kesto::Logging::logger.setLoggingLevel(0); }
  ~DebugLogging() { kesto::Logging::logger.setLoggingLevel(2); }
};

TEST(GraphResultCache, LeastRecentlyUsedEntryIsEvicted) {
  DebugLogging debug;
  struct Case {
    const char* what;
    std::vector<int> inserts_before;  // keys 1..32 first, then these steps
    std::vector<int> finds;
    std::vector<int> inserts_after;
    std::vector<int> gone;
    std::vector<int> kept;
    std::size_t size;
  };
  // The 32 inserts fill the cache, as the expected evictions show. Case one: key 33 evicts key 1,
  // the oldest. Case two: finding key 1 makes key 2 the oldest, so key 2 goes. Case three:
  // reinserting key 5 into the full cache first evicts key 1 and then replaces 5, which leaves 31
  // keys.
  const Case cases[] = {
      {"33rd insertion evicts the first", {}, {}, {33}, {1}, {2, 32, 33}, 32},
      {"a find keeps an entry", {}, {1}, {33}, {2}, {1, 3, 33}, 32},
      {"reinsertion into a full cache evicts the oldest other key", {}, {}, {5}, {1}, {2, 5, 32}, 31},
  };
  for (const auto& c : cases) {
    ResultCache cache;
    for (int i = 1; i <= 32; ++i) cache.insert(KestoIValue(i), key(i));
    for (int i : c.finds) ASSERT_TRUE(holds(cache, i)) << c.what;
    // Started after the fill, so the expected full-cache line must come from the inserts below.
    kesto::Logging::CaptureLog log;
    for (int i : c.inserts_after) cache.insert(KestoIValue(-i), key(i));
    EXPECT_TRUE(log.contains("cache is full, delete first element")) << c.what;
    EXPECT_EQ(cache.get_keys().size(), c.size) << c.what;
    for (int i : c.gone) EXPECT_FALSE(holds(cache, i)) << c.what << " " << i;
    for (int i : c.kept) EXPECT_TRUE(holds(cache, i)) << c.what << " " << i;
  }
}

TEST(GraphResultCache, ReplacementCopiesAndClearing) {
  DebugLogging debug;
  ResultCache cache;
  cache.insert(KestoIValue(1), key(1));
  cache.insert(std::vector<KestoIValue>{KestoIValue(2), KestoIValue(3)}, key(2));
  {
    kesto::Logging::CaptureLog log;
    // Replacing key 1 logs that the entry exists and then logs it as added anew.
    cache.insert(KestoIValue(10), key(1));
    EXPECT_TRUE(log.contains("entry already in map"));
    EXPECT_TRUE(log.contains("added 1 with type 0"));
  }
  // Key order runs from least to most recently used, so the replaced key 1 now comes after key 2.
  EXPECT_EQ(cache.get_keys(), (std::vector<KestoHash>{key(2), key(1)}));
  EXPECT_EQ(std::get<KestoIValue>(*cache.find(key(1))).get_int(), 10);

  auto found = cache.find(key(2));
  // The test expects find to hand out a copy: clearing the list found here must leave the cached
  // list with its two values.
  std::get<std::vector<KestoIValue>>(*found).clear();
  EXPECT_EQ(std::get<std::vector<KestoIValue>>(*cache.find(key(2))).size(), 2u);

  cache.clear();
  kesto::Logging::CaptureLog log;
  EXPECT_EQ(cache.find(key(1)), nullptr);
  EXPECT_TRUE(log.contains("found no entry for hash in cache server "));
  EXPECT_TRUE(cache.get_keys().empty());

  // With capacity 0, an insert keeps nothing.
  cache.set_capacity(0);
  cache.insert(KestoIValue(1), key(1));
  EXPECT_FALSE(cache.contains(key(1)));
}

}  // namespace

namespace {

// A plug-in has no main: it keeps its world object in static storage, built
// before the cache is first used. Exiting must not touch a destroyed cache.
TEST(GraphResultCache, WorldInStaticStorageOutlivesNothingItNeeds) {
  // EXPECT_EXIT runs the block in a child process. It passes only if std::exit(0), which runs the
  // destructors of static objects including the world's, ends with code 0 rather than a crash.
  EXPECT_EXIT(
      {
        static kesto::workload_management::KestoWorld world;
        kesto::workload_management::get_result_cache().insert(KestoIValue(1), key(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
