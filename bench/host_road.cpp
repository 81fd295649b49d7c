// The host road for a 3840 x 2160 RGBA 8-bit image: host memory into a
// graph, value range to 0..1 float, and back through the host-copy
// preparation to 8-bit HWC RGBA in an owning raw memory object; against the
// same conversions written directly with the tensor library. Besides time,
// each reports the peak memory one pass adds to the process beyond the host's
// image (peak_MiB), and that peak in images of the input's size
// (peak_images: the output counts one).
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

#include <ATen/ATen.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/host_road_ops.h"
#include "ml_core/raw_memory.h"
#include "platform/memory.h"

namespace {

namespace ml = kesto::ml_core;

const std::vector<int64_t> kSizes = {2160, 3840, 4};
constexpr size_t kBytes = size_t{2160} * 3840 * 4;

std::vector<uint8_t> hostImage() {
  std::vector<uint8_t> image(kBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 % 251);
  return image;
}

// A field of /proc/self/status in bytes.
int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The peak resident memory one call adds: kept blocks and freed heap are
// given back first, and the kernel's high-water mark is reset.
void reportPeak(benchmark::State& state, const std::function<void()>& pass) {
  kesto::platform::release_kept_blocks();
  malloc_trim(0);
  const int64_t before = statusBytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  pass();
  const int64_t peak = statusBytes("VmHWM") - before;
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_images"] = static_cast<double>(peak) / static_cast<double>(kBytes);
}

// The host hands its pixels over borrowed, with a hash of its own.
void BM_HostRoadGraph(benchmark::State& state) {
  auto image = hostImage();
  auto pass = [&] {
    auto memory = std::make_shared<kesto::RawMemoryObject>(image.data(), ml::KESTO_BYTE, ml::BGRA, kSizes, ml::HWC,
                                                           ml::ZERO_TO_255, ml::CPU, ml::KestoHash(1, 2, 3, 4), false);
    auto source = std::make_shared<kesto::ops::FromRawMemoryOp>(memory);
    auto unit = std::make_shared<kesto::ops::MapToRangeOp>(source, ml::ZERO_TO_ONE);
    auto back = std::make_shared<kesto::ops::PrepareForHostCopyOP>(unit, ml::KESTO_BYTE, ml::BGRA, ml::HWC,
                                                                   ml::ZERO_TO_255, ml::CPU);
    kesto::computation_graph::GraphEvaluator evaluator(back);
    auto result = evaluator.evaluateToRawMemory();
    if (result.status != 0) throw std::runtime_error("evaluation failed");
    benchmark::DoNotOptimize(result.value->get_data_ptr());
  };
  reportPeak(state, pass);
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The same steps with the tensor library alone, the result copied into a
// block of its own as the engine hands it over.
void BM_HostRoadDirect(benchmark::State& state) {
  auto image = hostImage();
  auto pass = [&] {
    const at::Tensor pixels = at::from_blob(image.data(), kSizes, at::kByte);
    const at::Tensor unit = pixels.to(at::kFloat).div(255.0);
    const at::Tensor bytes = unit.mul(255.0).to(at::kByte).contiguous();
    std::unique_ptr<uint8_t[]> out(new uint8_t[kBytes]);
    std::memcpy(out.get(), bytes.data_ptr(), kBytes);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  };
  reportPeak(state, pass);
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The fewest passes and images the tensor library allows: one float image,
// converted in place and narrowed straight into the output block.
void BM_HostRoadDirectInPlace(benchmark::State& state) {
  auto image = hostImage();
  auto pass = [&] {
    const at::Tensor pixels = at::from_blob(image.data(), kSizes, at::kByte);
    at::Tensor unit = pixels.to(at::kFloat);
    unit.div_(255.0);
    unit.mul_(255.0).clamp_(0.0, 255.0);
    std::unique_ptr<uint8_t[]> out(new uint8_t[kBytes]);
    at::from_blob(out.get(), kSizes, at::kByte).copy_(unit);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  };
  reportPeak(state, pass);
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_HostRoadGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HostRoadDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HostRoadDirectInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
