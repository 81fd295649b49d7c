// Cost of loading libengine_full. Every round forks a child (a loaded engine
// stays mapped after dlclose, so each round needs a fresh process) that
// times dlopen and dlclose of the engine, in two settings:
// - preloaded (second argument 1): the child first loads the engine's
//   dependencies (libtorch, OpenCV, ...), so the time is the library alone;
// - first load (second argument 0): nothing is loaded before, as in a host's
//   first dlopen of the engine, dependencies and their initialisation
//   included (the files themselves are in the page cache after the first
//   round).
// Two libraries side by side, e.g. with and without the embedded tokenizer
// data:
//
//   bench_engine_load <libengine_full.so> [<other libengine_full.so>]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<std::string> g_libraries;

// The shared objects the engine needs, as the dynamic loader resolves them:
// loading the engine once in a throwaway child lists them.
std::vector<std::string> dependencies_of(const std::string& library) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) _exit(1);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* fd) {
          std::string name = info->dlpi_name ? info->dlpi_name : "";
          if (!name.empty() && name.find("libengine_") == std::string::npos) {
            name += '\n';
            (void)!write(*static_cast<int*>(fd), name.data(), name.size());
          }
          return 0;
        },
        &fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    names.push_back(text.substr(start, end - start));
  return names;
}

void BM_LoadUnload(benchmark::State& state) {
  const std::string library = g_libraries.at(static_cast<size_t>(state.range(0)));
  const bool preload = state.range(1) != 0;
  state.SetLabel(library + (preload ? " (dependencies preloaded)" : " (first load)"));
  const std::vector<std::string> deps = preload ? dependencies_of(library) : std::vector<std::string>{};
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (const std::string& dep : deps) dlopen(dep.c_str(), RTLD_NOW | RTLD_GLOBAL);
      const auto start = std::chrono::steady_clock::now();
      void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) _exit(1);
      dlclose(handle);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (void)!write(fds[1], &seconds, sizeof seconds);
      _exit(0);
    }
    close(fds[1]);
    double seconds = 0;
    const bool got = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (!got) return state.SkipWithError("the library did not load");
    state.SetIterationTime(seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) g_libraries.push_back(argv[i]);
  if (g_libraries.empty()) {
    std::fprintf(stderr, "usage: bench_engine_load <libengine_full.so> [<other libengine_full.so>]\n");
    return 2;
  }
  auto* bench = benchmark::RegisterBenchmark("BM_LoadUnload", BM_LoadUnload)->UseManualTime();
  bench->Unit(benchmark::kMillisecond)->Iterations(20);
  for (size_t i = 0; i < g_libraries.size(); ++i) {
    bench->Args({static_cast<int64_t>(i), 1});
    bench->Args({static_cast<int64_t>(i), 0});
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
