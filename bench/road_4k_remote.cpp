// The host road (bench/road_graphs.h) through libengine_slim and
// graph_worker against the same graph in process: the in-process side runs
// in bench_road_4k_inprocess, started beside this program as an agent, and
// the two sides take turns evaluation by evaluation (alternate.h: engine_ms
// is through the worker, baseline_ms in process, ratio their per-round
// ratio). Fetcher and block roads at 3840 x 2160 and 1920 x 1080.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/client/ipc_evaluator.h"
#include "logsink/logger.h"
#include "models/kesto_world.h"

#include "alternate.h"
#include "road_graphs.h"

namespace {

// bench_road_4k_inprocess --agent, talked to over two pipes.
class Agent {
 public:
  Agent(const std::string& road, int64_t height, int64_t width) {
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_road_4k_inprocess").string();
    int to_child[2];
    int from_child[2];
    // Close-on-exec: the worker started later must not hold the agent's
    // input open.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      const std::string h = std::to_string(height);
      const std::string w = std::to_string(width);
      execl(program.c_str(), program.c_str(), "--agent", road.c_str(), h.c_str(), w.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
    if (line() != "ready") throw std::runtime_error("the in-process agent did not start");
  }
  ~Agent() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  double run() {
    std::fputs("run\n", to_);
    std::fflush(to_);
    return std::stod(line());
  }

 private:
  std::string line() {
    char text[128] = {0};
    if (!std::fgets(text, sizeof text, from_)) return "";
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

bool evaluate_remote(const kesto::bench::RoadImage& image) {
  kesto::ipc::IpcEvaluator evaluator(image.graph());
  auto result = evaluator.evaluateToRawMemory();
  benchmark::DoNotOptimize(result.value);
  return result.status == 0;
}

void BM_Road(benchmark::State& state, const std::string& road) {
  const int64_t height = state.range(0);
  const int64_t width = state.range(1);
  kesto::workload_management::KestoWorld world;
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::warn);
  const kesto::bench::RoadImage image(road, height, width);
  Agent in_process(road, height, width);
  // The first call pays for the worker's start.
  if (!evaluate_remote(image)) return state.SkipWithError("remote evaluation failed");
  bool failed = false;
  kesto::bench::alternate_timed(
      state,
      [&] {
        bool ok = true;
        const double ms = kesto::bench::milliseconds_of([&] { ok = evaluate_remote(image); });
        failed = failed || !ok;
        return ms;
      },
      [&] {
        const double ms = in_process.run();
        failed = failed || ms < 0;
        return ms;
      });
  if (failed) state.SkipWithError("an evaluation failed");
}
BENCHMARK_CAPTURE(BM_Road, fetcher, std::string("fetcher"))
    ->Args({2160, 3840})
    ->Args({1080, 1920})
    ->Iterations(11)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Road, block, std::string("block"))
    ->Args({2160, 3840})
    ->Args({1080, 1920})
    ->Iterations(11)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
