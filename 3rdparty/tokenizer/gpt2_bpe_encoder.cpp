/*
 * Encodes text with byte-level byte-pair merging. Encode runs PreTokenize_ to cut the text into
 * pieces and ByteEncode_ to map each byte to its byte character. BPE_ then merges adjacent symbols
 * in order of merge rank, and bpe_encoder_ turns each final symbol into its id; Tokenize stops
 * before that lookup. A pair is keyed as left symbol, pair_separator_, right symbol, both in
 * merge_ranks_ and in the pair lists. The io functions build the tables from JSON files or from
 * embedded NUL-terminated text.
 */
#include "tokenizer/gpt2_bpe_encoder.h"

#include <fstream>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "tokenizer/regex.h"
#include "tokenizer/tokenizer_data.h"

namespace tokenizer {

namespace {

// This joins two symbols into one pair key. split_tokens cuts a key at the separator's first
// occurrence, so the separator must not appear inside a symbol.
const std::string kPairSeparator = "\x01";

// The free functions' work without their by-value copies, for the merge loop.
int find_from(const std::vector<std::string>& list, const std::string& value, size_t start) {
  for (size_t i = start; i < list.size(); ++i)
    if (list[i] == value) return static_cast<int>(i);
  return -1;
}

// Adjacent pairs are collected in first-occurrence order without repeats: ["a", "b", "a", "b"]
// gives a+b and b+a, and the second a+b is skipped. A word of fewer than two symbols gives none.
std::vector<std::string> pairs_of(const std::vector<std::string>& word, const std::string& separator) {
  std::vector<std::string> pairs;
  std::unordered_set<std::string> seen;
  for (size_t i = 1; i < word.size(); ++i) {
    std::string key = word[i - 1] + separator + word[i];
    if (seen.insert(key).second) pairs.push_back(std::move(key));
  }
  return pairs;
}

// Compiled on first use, once per process.
const Regex& gpt2_pretokenizer_regex() {
  // Unlike the CLIP pattern, this one is case-sensitive and keeps white space. Letters, numbers
  // and other characters may carry one leading space, and runs of white space match as pieces of
  // their own.
  static const Regex regex(R"((\'s|\'t|\'re|\'ve|\'m|\'ll|\'d| ?\pL+| ?\pN+| ?[^\s\v\pL\pN]+|[\s\v]+))");
  return regex;
}

}  // namespace

// absent_pair_rank_ is declared first, so it is initialised before the tables. It is
// merge_ranks.size() + 1 and is the rank given to pairs that have none.
GPT2BPEEncoder::GPT2BPEEncoder(const std::map<std::string, int64_t>& bpe_encoder,
                               const std::map<std::string, int64_t>& merge_ranks, const std::string& pair_separator,
                               const std::map<int64_t, std::string>& bytes_to_unicode)
    : absent_pair_rank_(static_cast<int64_t>(merge_ranks.size()) + 1),
      bpe_encoder_(bpe_encoder),
      merge_ranks_(merge_ranks),
      bytes_to_unicode_(bytes_to_unicode),
      pair_separator_(pair_separator) {}

GPT2BPEEncoder::GPT2BPEEncoder(const std::string& bpe_encoder_path, const std::string& merge_ranks_path,
                               const std::string& bytes_to_unicode_path)
    : GPT2BPEEncoder(io::loadBpe(bpe_encoder_path), io::loadBpe(merge_ranks_path), kPairSeparator,
                     io::loadBytesToUnicode(bytes_to_unicode_path)) {}

// The embedded JSON arrays end in a NUL, which lets loadBpe(const unsigned char*) parse them as C
// strings.
GPT2BPEEncoder::GPT2BPEEncoder()
    : GPT2BPEEncoder(io::loadBpe(data_clip_bpe_encoder_json), io::loadBpe(data_clip_merge_ranks_json), kPairSeparator,
                     io::loadBytesToUnicode(data_clip_bytes_to_unicode_json)) {}

std::vector<std::string> GPT2BPEEncoder::PreTokenize_(std::string text) { return gpt2_bpe_pre_tokenizer(std::move(text)); }

// With keep_whole the piece stays a single symbol. Otherwise at() throws std::out_of_range for any
// byte missing from bytes_to_unicode_.
std::vector<std::string> GPT2BPEEncoder::ByteEncode_(std::string piece, bool keep_whole) {
  if (keep_whole) return {piece};
  std::vector<std::string> symbols;
  symbols.reserve(piece.size());
  for (unsigned char byte : piece) symbols.push_back(bytes_to_unicode_.at(byte));
  return symbols;
}

int64_t GPT2BPEEncoder::GetBPEMergeRank_(const std::string& pair) const {
  auto it = merge_ranks_.find(pair);
  return it == merge_ranks_.end() ? absent_pair_rank_ : it->second;
}

std::string GPT2BPEEncoder::FindBestPair_(std::vector<std::string> pairs) const { return BestPair_(pairs); }

// The lowest rank wins, and ties keep the earlier pair. pairs must not be empty. The returned
// reference points into `pairs`, so it stays valid only until that list changes.
const std::string& GPT2BPEEncoder::BestPair_(const std::vector<std::string>& pairs) const {
  size_t best = 0;
  int64_t best_rank = GetBPEMergeRank_(pairs[0]);
  for (size_t i = 1; i < pairs.size(); ++i) {
    int64_t rank = GetBPEMergeRank_(pairs[i]);
    if (rank < best_rank) {
      best_rank = rank;
      best = i;
    }
  }
  return pairs[best];
}

std::vector<std::string> GPT2BPEEncoder::MergeLoop_(std::vector<std::string> word,
                                                    std::vector<std::string> pairs) const {
  // Each round merges every occurrence of the best-ranked pair, scanning left to right without
  // overlap: with a+a ranked, ["a", "a", "a"] becomes ["aa", "a"]. Rounds end when the best pair
  // is not in merge_ranks_ or when one symbol is left.
  for (;;) {
    const std::string& best = BestPair_(pairs);
    if (merge_ranks_.find(best) == merge_ranks_.end()) break;
    // left and right are copied out of `best` here, before `pairs` is replaced at the end of the
    // round.
    auto [left, right] = split_tokens(best, pair_separator_);
    std::vector<std::string> merged;
    merged.reserve(word.size());
    size_t i = 0;
    while (i < word.size()) {
      int j = find_from(word, left, i);
      if (j < 0) {
        merged.insert(merged.end(), word.begin() + i, word.end());
        break;
      }
      merged.insert(merged.end(), word.begin() + i, word.begin() + j);
      i = static_cast<size_t>(j);
      // An occurrence of `left` followed by `right` is merged and both are consumed. Otherwise
      // only `left` is copied and the scan moves on by one.
      if (i + 1 < word.size() && word[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(word[i]);
        i += 1;
      }
    }
    word = std::move(merged);
    if (word.size() == 1) break;
    // At least two symbols remain at this point, so the new pair list is never empty for the next
    // BestPair_.
    pairs = pairs_of(word, pair_separator_);
  }
  return word;
}

std::vector<std::string> GPT2BPEEncoder::BPE_(const std::vector<std::string>& word) {
  std::string joined = concatenate_strings(word);
  std::vector<std::string> pairs = get_pairs(word, pair_separator_);
  // A single-symbol word has no pairs and is returned as it is.
  if (pairs.empty()) return {joined};
  return MergeLoop_(word, std::move(pairs));
}

std::vector<int64_t> GPT2BPEEncoder::Encode(const std::string& text) {
  std::vector<int64_t> ids;
  for (std::string& piece : PreTokenize_(text)) {
    // at() throws std::out_of_range for a merged symbol missing from bpe_encoder_.
    for (const std::string& symbol : BPE_(ByteEncode_(std::move(piece), false))) ids.push_back(bpe_encoder_.at(symbol));
  }
  return ids;
}

std::vector<std::string> GPT2BPEEncoder::Tokenize(const std::string& text) {
  std::vector<std::string> symbols;
  for (std::string& piece : PreTokenize_(text)) {
    for (std::string& symbol : BPE_(ByteEncode_(std::move(piece), false))) symbols.push_back(std::move(symbol));
  }
  return symbols;
}

// White space runs are reshaped so that a space sticks to the next word: "a  b" matches "a", "  "
// and "b", and yields "a", " ", " b". A run that ends the text is kept whole. A run that ends in
// some other white-space character before more text leaves that character as a piece of its own:
// "a \nb" gives "a", " ", "\n", "b".
std::vector<std::string> gpt2_bpe_pre_tokenizer(std::string text) {
  std::vector<std::string> pieces;
  re2::StringPiece input(text);
  std::string match;
  bool held_space = false;
  while (gpt2_pretokenizer_regex().FindAndConsume(&input, &match)) {
    if (!is_whitespace(match)) {
      pieces.push_back(held_space ? " " + match : match);
      held_space = false;
    } else if (!input.empty()) {
      // A run of white space before more text gives its final space to the
      // next piece.
      if (match.size() >= 2) pieces.push_back(match.substr(0, match.size() - 1));
      if (match.back() == ' ') {
        held_space = true;
      } else {
        pieces.push_back(match.substr(match.size() - 1));
        held_space = false;
      }
    } else {
      pieces.push_back(match);
      held_space = false;
    }
  }
  return pieces;
}

std::vector<std::string> get_pairs(std::vector<std::string> word, const std::string& separator) {
  return pairs_of(word, separator);
}

// The pair splits at the separator's first occurrence; left takes the text before it and right the
// text after it.
std::pair<std::string, std::string> split_tokens(std::string pair, std::string separator) {
  size_t at = pair.find(separator);
  return {pair.substr(0, at), pair.substr(at + separator.size())};
}

// A negative start gives -1 without searching.
int list_str_index(std::vector<std::string> list, std::string value, int start) {
  return start < 0 ? -1 : find_from(list, value, static_cast<size_t>(start));
}

std::string concatenate_strings(const std::vector<std::string>& list) {
  std::string joined;
  for (const std::string& s : list) joined += s;
  return joined;
}

bool is_whitespace(const std::string& text) {
  for (unsigned char c : text)
    if (!is_ascii_space(c)) return false;
  return true;
}

namespace io {

// Values are read as 32-bit integers, then widened to int64_t.
std::map<std::string, int64_t> loadBpe(const nlohmann::json& json) {
  auto narrow = json.get<std::map<std::string, int32_t>>();
  return {narrow.begin(), narrow.end()};
}

std::map<std::string, int64_t> loadBpe(std::string path) {
  std::ifstream file(path);
  // nlohmann::json::parse throws parse_error when the stream yields no valid JSON, including when
  // the file did not open.
  return loadBpe(nlohmann::json::parse(file));
}

std::map<std::string, int64_t> loadBpe(const unsigned char* text) {
  return loadBpe(nlohmann::json::parse(reinterpret_cast<const char*>(text)));
}

std::map<int64_t, std::string> loadBytesToUnicode(const nlohmann::json& json) {
  auto named = json.get<std::map<std::string, std::string>>();
  std::map<int64_t, std::string> table;
  // Keys are decimal byte values held as strings. std::stoi converts them and throws
  // std::invalid_argument for a key with no leading digits.
  for (auto& [name, character] : named) table.emplace(std::stoi(name), character);
  return table;
}

std::map<int64_t, std::string> loadBytesToUnicode(std::string path) {
  std::ifstream file(path);
  return loadBytesToUnicode(nlohmann::json::parse(file));
}

std::map<int64_t, std::string> loadBytesToUnicode(const unsigned char* text) {
  return loadBytesToUnicode(nlohmann::json::parse(reinterpret_cast<const char*>(text)));
}

}  // namespace io

}  // namespace tokenizer
