// Byte-level byte-pair encoder: pre-tokenisation, byte characters, ranked
// merges and the token table; the CLIP encoder derives from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tokenizer {

class GPT2BPEEncoder {
 public:
  // The compiled-in CLIP tables, separator U+0001.
  GPT2BPEEncoder();
  GPT2BPEEncoder(const std::map<std::string, int64_t>& bpe_encoder, const std::map<std::string, int64_t>& merge_ranks,
                 const std::string& pair_separator, const std::map<int64_t, std::string>& bytes_to_unicode);
  GPT2BPEEncoder(const std::string& bpe_encoder_path, const std::string& merge_ranks_path,
                 const std::string& bytes_to_unicode_path);

  virtual std::vector<std::string> PreTokenize_(std::string text);
  virtual std::vector<std::string> BPE_(const std::vector<std::string>& word);

  std::vector<std::string> ByteEncode_(std::string piece, bool keep_whole);
  int64_t GetBPEMergeRank_(const std::string& pair) const;
  std::string FindBestPair_(std::vector<std::string> pairs) const;

  std::vector<int64_t> Encode(const std::string& text);
  std::vector<std::string> Tokenize(const std::string& text);

 protected:
  // FindBestPair_ without copying the list.
  const std::string& BestPair_(const std::vector<std::string>& pairs) const;
  // Steps 3 to 6 of merging: merges ranked pairs of `word` until none is left.
  std::vector<std::string> MergeLoop_(std::vector<std::string> word, std::vector<std::string> pairs) const;

  int64_t absent_pair_rank_;
  std::map<std::string, int64_t> bpe_encoder_;
  std::map<std::string, int64_t> merge_ranks_;
  std::map<int64_t, std::string> bytes_to_unicode_;
  std::string pair_separator_;
};

std::vector<std::string> gpt2_bpe_pre_tokenizer(std::string text);
std::vector<std::string> get_pairs(std::vector<std::string> word, const std::string& separator);
std::pair<std::string, std::string> split_tokens(std::string pair, std::string separator);
int list_str_index(std::vector<std::string> list, std::string value, int start);
std::string concatenate_strings(const std::vector<std::string>& list);
// True for the empty string and for text made only of the six ASCII
// white-space characters.
bool is_whitespace(const std::string& text);
// The six ASCII white-space characters: space, \t, \n, \v, \f, \r.
inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

namespace io {
std::map<std::string, int64_t> loadBpe(const nlohmann::json& json);
std::map<std::string, int64_t> loadBpe(std::string path);
std::map<std::string, int64_t> loadBpe(const unsigned char* text);
std::map<int64_t, std::string> loadBytesToUnicode(const nlohmann::json& json);
std::map<int64_t, std::string> loadBytesToUnicode(std::string path);
std::map<int64_t, std::string> loadBytesToUnicode(const unsigned char* text);
}  // namespace io

}  // namespace tokenizer
