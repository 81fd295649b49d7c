/*
 * Sets up the byte-level BPE encoder for CLIP text. CLIPEncoder overrides pre-tokenisation with a
 * case-insensitive pattern that skips white space, and it marks the end of each word with "</w>"
 * before merging. Its Encode lower-cases and trims the text first. GPT2BPEEncoder::Encode calls
 * the virtual PreTokenize_ and BPE_, so the base loop runs with these CLIP steps. SDEncoder frames
 * the resulting ids into one or two rows of kClipRowLength.
 */
#include "tokenizer/clip_encoder.h"

#include <unordered_set>

#include "tokenizer/regex.h"

namespace tokenizer {

namespace {

// Compiled on first use, once per process.
const Regex& clip_pretokenizer_regex() {
  // (?i) makes the whole pattern case-insensitive. White space matches no alternative, so it is
  // skipped between matches and never becomes a piece. Digits are taken one at a time, so "2024"
  // yields four pieces, while letters and other non-space characters form runs.
  static const Regex regex(
      R"((?i)(<\|startoftext\|>|<\|endoftext\|>|\'s|\'t|\'re|\'ve|\'m|\'ll|\'d|[\pL]+|[\pN]|[^\s\pL\pN]+))");
  return regex;
}

const std::string clip_end_of_word = "</w>";

bool is_clip_special_token(const std::string& text) {
  static const std::unordered_set<std::string> clip_special_tokens = {"<|startoftext|>", "<|endoftext|>"};
  return clip_special_tokens.count(text) != 0;
}

// Each row holds the start id, up to kClipRowLength - 2 = 75 text ids, the end id, then `fill` up
// to 77 entries. Three ids a, b and c give 49406, a, b, c, 49407 and 72 copies of fill; any ids
// beyond the 75th are dropped.
std::vector<int64_t> make_clip_row(const std::vector<int64_t>& ids, int64_t fill) {
  std::vector<int64_t> row;
  row.reserve(kClipRowLength);
  row.push_back(kClipStartId);
  size_t kept = std::min(ids.size(), kClipRowLength - 2);
  row.insert(row.end(), ids.begin(), ids.begin() + kept);
  row.push_back(kClipEndId);
  row.resize(kClipRowLength, fill);
  return row;
}

}  // namespace

std::vector<std::string> CLIPEncoder::PreTokenize_(std::string text) { return clip_pre_tokenizer(std::move(text)); }

// Special tokens skip merging. Otherwise "</w>" is glued to the last symbol, so merges learned at
// word ends apply only there: ["h", "i"] becomes ["h", "i</w>"]. A one-symbol word has no pairs
// and returns at once as that symbol plus "</w>".
std::vector<std::string> CLIPEncoder::BPE_(const std::vector<std::string>& word) {
  std::string joined = concatenate_strings(word);
  if (is_clip_special_token(joined)) return {joined};
  std::vector<std::string> marked = word;
  marked.back() += clip_end_of_word;
  std::vector<std::string> pairs = get_pairs(marked, pair_separator_);
  if (pairs.empty()) return {joined + clip_end_of_word};
  return MergeLoop_(std::move(marked), std::move(pairs));
}

std::vector<int64_t> CLIPEncoder::Encode(std::string text) {
  toLower(text);
  trim(text);
  // GPT2BPEEncoder::Encode reaches this class's PreTokenize_ and BPE_ through the virtual calls.
  return GPT2BPEEncoder::Encode(text);
}

// This skips the lower-casing and trimming that Encode does.
std::vector<int64_t> CLIPEncoder::_Encode(const std::string& text) { return GPT2BPEEncoder::Encode(text); }

std::vector<std::string> CLIPEncoder::_Tokenize(const std::string& text) { return GPT2BPEEncoder::Tokenize(text); }

SDEncoder::SDEncoder(bool two_rows) : clip_encoder_(), two_rows_(two_rows) {}

// The rows are concatenated into one flat vector of 77 ids, or 154 with two_rows_. Both rows carry
// the same text ids and differ only in their fill.
std::vector<int64_t> SDEncoder::Encode(const std::string& text) {
  std::vector<int64_t> ids = clip_encoder_.Encode(text);
  std::vector<int64_t> rows = make_clip_row(ids, kClipEndId);
  if (two_rows_) {
    std::vector<int64_t> second = make_clip_row(ids, 0);
    rows.insert(rows.end(), second.begin(), second.end());
  }
  return rows;
}

// Capture group 1 of each successive match is collected. The text between matches can only be
// white space under this pattern, and it is dropped.
std::vector<std::string> clip_pre_tokenizer(std::string text) {
  std::vector<std::string> pieces;
  re2::StringPiece input(text);
  std::string match;
  while (clip_pretokenizer_regex().FindAndConsume(&input, &match)) pieces.push_back(match);
  return pieces;
}

void toLower(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void trim(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && is_ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
  size_t end = text.size();
  while (end > begin && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  // An all-space text leaves end equal to begin, which gives an empty string.
  text = text.substr(begin, end - begin);
}

}  // namespace tokenizer
