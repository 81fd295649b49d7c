// Throughput of hashing a large host buffer, with memcpy of the same buffer
// as the ceiling to compare against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "ml_core/kesto_hash.h"

#include "alternate.h"

namespace {

constexpr size_t kBufferBytes = size_t{64} << 20;

const std::vector<unsigned char>& buffer() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> data(kBufferBytes);
    std::mt19937_64 random(7);
    for (auto& byte : data) byte = static_cast<unsigned char>(random());
    return data;
  }();
  return bytes;
}

// Hashing against copying the same bytes, alternated round by round
// (alternate.h): ratio is hash time over copy time.
void BM_MixDataIntoHashVsMemcpy(benchmark::State& state) {
  const auto& data = buffer();
  std::vector<unsigned char> target(kBufferBytes);
  kesto::bench::alternate(
      state,
      [&] {
        kesto::ml_core::KestoHash hash;
        kesto::ml_core::mixDataIntoHash(data.data(), data.size(), hash);
        benchmark::DoNotOptimize(hash);
      },
      [&] {
        std::memcpy(target.data(), data.data(), data.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferBytes));
}
BENCHMARK(BM_MixDataIntoHashVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
