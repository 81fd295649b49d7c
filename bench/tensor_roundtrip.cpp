// A 3840 x 2160 RGBA float image from host memory into a tensor and back into
// an owning raw memory object, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <ATen/ATen.h>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/raw_memory.h"

namespace kesto::ml_core {
namespace {

const std::vector<int64_t> kSizes = {1, 4, 2160, 3840};
constexpr size_t kBytes = size_t{4} * 4 * 2160 * 3840;

std::vector<float> hostImage() {
  std::vector<float> image(kBytes / sizeof(float));
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i % 251) / 250.0f;
  return image;
}

// What every owning copy costs: a fresh block and one pass over the bytes.
void BM_PlainCopy(benchmark::State& state) {
  const auto image = hostImage();
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[kBytes]);
    std::memcpy(copy.get(), image.data(), kBytes);
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The same pass into a block that is already mapped.
void BM_PlainCopyIntoWarmBlock(benchmark::State& state) {
  const auto image = hostImage();
  std::unique_ptr<char[]> copy(new char[kBytes]);
  std::memset(copy.get(), 0, kBytes);
  for (auto _ : state) {
    std::memcpy(copy.get(), image.data(), kBytes);
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_HostToTensor(benchmark::State& state) {
  auto image = hostImage();
  for (auto _ : state) {
    KestoTensor t(image.data(), kSizes, BCHW, CPU, FLOAT_32, ARGB, ZERO_TO_ONE);
    benchmark::DoNotOptimize(t.tensor.data_ptr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_TensorToHost(benchmark::State& state) {
  auto image = hostImage();
  const KestoTensor t(image.data(), kSizes, BCHW, CPU, FLOAT_32, ARGB, ZERO_TO_ONE);
  const RawMemoryMetadata metadata(t.order, t.get_type(), t.color_format, t.value_range, t.get_sizes(),
                                   KestoHash(1, 2, 3, 4), t.get_device());
  for (auto _ : state) {
    RawMemoryObject back(t.tensor.data_ptr(), metadata, true);
    benchmark::DoNotOptimize(back.get_data_ptr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopyIntoWarmBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostToTensor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TensorToHost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kesto::ml_core
