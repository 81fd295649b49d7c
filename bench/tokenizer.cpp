// Tokenizer costs: encoding throughput of each kind over prompts of about 5
// to 77 tokens, the banned-phrase filter, and the first-use cost of each
// tokenizer (building its tables).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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
