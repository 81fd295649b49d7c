// The host road for a 3840 x 2160 RGBA 8-bit image: host memory into a
// graph, value range to 0..1 float, and back through the host-copy
// preparation to 8-bit HWC RGBA in an owning raw memory object; against the
// same conversions written directly with the tensor library, the two
// alternated round by round.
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

#include "alternate.h"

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
double peakBytes(const std::function<void()>& pass) {
  kesto::platform::release_kept_blocks();
  malloc_trim(0);
  const int64_t before = statusBytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  pass();
  return static_cast<double>(statusBytes("VmHWM") - before);
}

// The host hands its pixels over borrowed, with a hash of its own.
void graphPass(std::vector<uint8_t>& image) {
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
}

// The same steps with the tensor library alone, the result copied into a
// block of its own as the engine hands it over.
void directPass(std::vector<uint8_t>& image) {
  const at::Tensor pixels = at::from_blob(image.data(), kSizes, at::kByte);
  const at::Tensor unit = pixels.to(at::kFloat).div(255.0);
  const at::Tensor bytes = unit.mul(255.0).to(at::kByte).contiguous();
  std::unique_ptr<uint8_t[]> out(new uint8_t[kBytes]);
  std::memcpy(out.get(), bytes.data_ptr(), kBytes);
  benchmark::DoNotOptimize(out.get());
  benchmark::ClobberMemory();
}

// The fewest passes and images the tensor library allows: one float image,
// converted in place and narrowed straight into the output block.
void directInPlacePass(std::vector<uint8_t>& image) {
  const at::Tensor pixels = at::from_blob(image.data(), kSizes, at::kByte);
  at::Tensor unit = pixels.to(at::kFloat);
  unit.div_(255.0);
  unit.mul_(255.0).clamp_(0.0, 255.0);
  std::unique_ptr<uint8_t[]> out(new uint8_t[kBytes]);
  at::from_blob(out.get(), kSizes, at::kByte).copy_(unit);
  benchmark::DoNotOptimize(out.get());
  benchmark::ClobberMemory();
}

// The graph against a direct form, alternated round by round (alternate.h);
// besides time, the peak memory one pass of each adds to the process beyond
// the host's image (peak_MiB), and that peak in images of the input's size
// (peak_images: the output counts one).
void compare(benchmark::State& state, void (*baseline)(std::vector<uint8_t>&)) {
  auto image = hostImage();
  const double engine_peak = peakBytes([&] { graphPass(image); });
  const double baseline_peak = peakBytes([&] { baseline(image); });
  kesto::bench::alternate(state, [&] { graphPass(image); }, [&] { baseline(image); });
  state.counters["engine_peak_MiB"] = engine_peak / (1 << 20);
  state.counters["engine_peak_images"] = engine_peak / static_cast<double>(kBytes);
  state.counters["baseline_peak_MiB"] = baseline_peak / (1 << 20);
  state.counters["baseline_peak_images"] = baseline_peak / static_cast<double>(kBytes);
}

void BM_HostRoadGraphVsDirect(benchmark::State& state) { compare(state, directPass); }
void BM_HostRoadGraphVsDirectInPlace(benchmark::State& state) { compare(state, directInPlacePass); }

BENCHMARK(BM_HostRoadGraphVsDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_HostRoadGraphVsDirectInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace
