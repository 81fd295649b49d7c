// Tokenizer costs: encoding throughput of each kind over prompts of about 5
// to 77 tokens, the banned-phrase filter, and the first-use cost of each
// tokenizer (building its tables), also as a fresh process pays it on its
// first call (the embedded data not yet read in).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text/banned_words.h"
#include "text/full/text_encoding.h"
#include "tokenizer/bert_encoder.h"
#include "tokenizer/clip_encoder.h"
#include "tokenizer/gemma_tokenizer.h"

namespace {

// A prompt of `words` ordinary words, one token or so each.
std::string prompt(int64_t words) {
  static const char* vocabulary[] = {"a",    "photo", "of",   "the",   "cat",  "sitting", "on",    "red",
                                     "sofa", "in",    "warm", "light", "with", "green",   "plants", "near"};
  std::string text;
  for (int64_t i = 0; i < words; ++i) {
    if (i) text += ' ';
    text += vocabulary[i % 16];
  }
  return text;
}

// The first encode_text of a kind in a process that has not used it yet:
// each round forks a child, so nothing of an earlier round is kept. Runs
// first, before the other benchmarks build the shared tokenizers.
void BM_FirstCallInFreshProcess(benchmark::State& state) {
  const auto kind = static_cast<tokenizer::AVAILABLE_TOKENIZER>(state.range(0));
  const std::string text = prompt(20);
  // The tensor library's own first-use cost stays out of the children.
  benchmark::DoNotOptimize(encode_text(text, tokenizer::CLIP));
  double grown_mb = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(encode_text(text, kind));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      getrusage(RUSAGE_SELF, &after);
      const double result[2] = {seconds, (after.ru_maxrss - before.ru_maxrss) / 1024.0};
      (void)!write(fds[1], result, sizeof result);
      _exit(0);
    }
    close(fds[1]);
    double result[2] = {0, 0};
    const bool got = read(fds[0], result, sizeof result) == sizeof result;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (!got) return state.SkipWithError("the child failed");
    state.SetIterationTime(result[0]);
    grown_mb = result[1];
  }
  // Peak resident memory the first call added (MB).
  state.counters["peak_rss_growth_MB"] = grown_mb;
}
BENCHMARK(BM_FirstCallInFreshProcess)
    ->ArgName("kind")
    ->Arg(tokenizer::DINO)
    ->Arg(tokenizer::GEMMA)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_EncodeText(benchmark::State& state) {
  const auto kind = static_cast<tokenizer::AVAILABLE_TOKENIZER>(state.range(0));
  const std::string text = prompt(state.range(1));
  encode_text(text, kind);  // first use outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(encode_text(text, kind));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncodeText)
    ->ArgNames({"kind", "words"})
    ->ArgsProduct({{tokenizer::DINO, tokenizer::SD, tokenizer::SD_TWO_ROWS, tokenizer::CLIP, tokenizer::GEMMA},
                   {5, 20, 75}})
    ->Unit(benchmark::kMicrosecond);

void BM_FilterBannedWords(benchmark::State& state) {
  const std::string text = prompt(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(filter_banned_words(text));
}
BENCHMARK(BM_FilterBannedWords)->Arg(5)->Arg(75)->Unit(benchmark::kMicrosecond);

// Building a tokenizer's tables: what its first use costs a process.
template <typename Make>
void first_use(benchmark::State& state, Make make) {
  for (auto _ : state) benchmark::DoNotOptimize(make());
}
void BM_FirstUseDino(benchmark::State& s) { first_use(s, [] { return std::make_unique<tokenizer::DinoEncoder>(); }); }
void BM_FirstUseClip(benchmark::State& s) { first_use(s, [] { return std::make_unique<tokenizer::CLIPEncoder>(); }); }
void BM_FirstUseSd(benchmark::State& s) { first_use(s, [] { return std::make_unique<tokenizer::SDEncoder>(false); }); }
void BM_FirstUseGemma(benchmark::State& s) {
  first_use(s, [] { return std::make_unique<tokenizer::GemmaTokenizer>(); });
}
BENCHMARK(BM_FirstUseDino)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstUseClip)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstUseSd)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstUseGemma)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
