// The host road for a 3840 x 2160 RGBA 8-bit image: host memory into a
// graph, value range to 0..1 float, and back through the host-copy
// preparation to 8-bit HWC RGBA in an owning raw memory object; against the
// same conversions written directly with the tensor library.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <ATen/ATen.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/host_road_ops.h"
#include "ml_core/raw_memory.h"

namespace {

namespace ml = kesto::ml_core;

const std::vector<int64_t> kSizes = {2160, 3840, 4};
constexpr size_t kBytes = size_t{2160} * 3840 * 4;

std::vector<uint8_t> hostImage() {
  std::vector<uint8_t> image(kBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 % 251);
  return image;
}

// The host hands its pixels over borrowed, with a hash of its own.
void BM_HostRoadGraph(benchmark::State& state) {
  auto image = hostImage();
  for (auto _ : state) {
    auto memory = std::make_shared<kesto::RawMemoryObject>(image.data(), ml::KESTO_BYTE, ml::BGRA, kSizes, ml::HWC,
                                                           ml::ZERO_TO_255, ml::CPU, ml::KestoHash(1, 2, 3, 4), false);
    auto source = std::make_shared<kesto::ops::FromRawMemoryOp>(memory);
    auto unit = std::make_shared<kesto::ops::MapToRangeOp>(source, ml::ZERO_TO_ONE);
    auto back = std::make_shared<kesto::ops::PrepareForHostCopyOP>(unit, ml::KESTO_BYTE, ml::BGRA, ml::HWC,
                                                                   ml::ZERO_TO_255, ml::CPU);
    kesto::computation_graph::GraphEvaluator evaluator(back);
    auto result = evaluator.evaluateToRawMemory();
    if (result.status != 0) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(result.value->get_data_ptr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The same steps with the tensor library alone, the result copied into a
// block of its own as the engine hands it over.
void BM_HostRoadDirect(benchmark::State& state) {
  auto image = hostImage();
  for (auto _ : state) {
    const at::Tensor pixels = at::from_blob(image.data(), kSizes, at::kByte);
    const at::Tensor unit = pixels.to(at::kFloat).div(255.0);
    const at::Tensor bytes = unit.mul(255.0).to(at::kByte).contiguous();
    std::unique_ptr<uint8_t[]> out(new uint8_t[kBytes]);
    std::memcpy(out.get(), bytes.data_ptr(), kBytes);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_HostRoadGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HostRoadDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
