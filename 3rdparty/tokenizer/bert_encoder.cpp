/*
 * Turns text into BERT word pieces and their ids. Tokenize splits the text on spaces. Each word is
 * then decoded to code points, decomposed when lower-casing, cleaned, spaced around punctuation
 * and CJK characters, lower-cased and split again. Each resulting token is cut greedily into the
 * longest pieces found in the vocabulary. Vocab maps a piece to its line index through a fixed
 * open-addressed hash table, filled once from deduplicated vocabulary lines that are either
 * embedded or read from a file. DinoEncoder wraps BERTEncoder::Encode, adding a final period and
 * the ids 101 and 102.
 */
#include "tokenizer/bert_encoder.h"

#include <cstdlib>
#include <stdexcept>
#include <unordered_set>

#include <utf8proc.h>

#include "tokenizer/tokenizer_data.h"

namespace tokenizer {

// This bound is compared with a basic token's size in bytes, not in code points, so a word of 60
// two-byte letters (120 bytes) becomes a single [UNK] in Tokenize.
const uint64_t kMaxCharsPerWords = 100;

namespace {

// This is 32-bit FNV-1a over the bytes: each byte is XORed in, then the hash is multiplied by the
// FNV prime modulo 2^32. It only picks the starting slot, and Vocab's linear probing resolves
// collisions.
uint32_t fnv1a(const std::string_view& text) {
  uint32_t hash = 0x811c9dc5u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Decodes UTF-8; each byte that starts no valid sequence becomes U+FFFD.
std::u32string decode_utf8(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t cp = 0;
    // utf8proc_iterate returns the byte length of the sequence at `at`, or a negative code for an
    // invalid or truncated one. Advancing a single byte lets the next byte start a fresh attempt,
    // so "\xC3A" gives U+FFFD and then 'A'.
    utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &cp);
    if (used <= 0) {
      out.push_back(0xFFFD);
      at += 1;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      at += used;
    }
  }
  return out;
}

std::string encode_utf8(const std::u32string& text) {
  std::string out;
  // This is only a lower bound, since each code point takes one to four bytes.
  out.reserve(text.size());
  utf8proc_uint8_t buffer[4];
  for (char32_t c : text) {
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return out;
}

// Canonical decomposition of valid UTF-8 text.
std::string nfd(const std::string& text) {
  utf8proc_uint8_t* decomposed = nullptr;
  // UTF8PROC_STABLE | UTF8PROC_DECOMPOSE gives canonical decomposition: 'é' becomes 'e' followed
  // by U+0301, a nonspacing mark that _clean then drops. utf8proc_map allocates its result with
  // malloc, hence the std::free below.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &decomposed,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  // On a negative error code the input is returned unchanged.
  if (n < 0) return text;
  std::string out(reinterpret_cast<const char*>(decomposed), static_cast<size_t>(n));
  std::free(decomposed);
  return out;
}

// Code points in these ranges count as CJK ideographs, and _basic_tokenize gives each one its own
// token, so a run of them is split character by character.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_ascii_punctuation(char32_t c) {
  // Every printable ASCII character that is not a letter, digit or space counts here. That
  // includes symbols such as '$' (36) and '^' (94), which Unicode files under symbol categories
  // rather than punctuation.
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// This covers the Unicode punctuation categories Pc, Pd, Ps, Pe, Pi, Pf and Po, so non-ASCII
// punctuation is split off just like ASCII punctuation.
bool is_punctuation_category(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Only the first occurrence of each line is kept, so a token's index is its position among
// distinct lines: lines a, b, a, c give a=0, b=1, c=2.
std::vector<std::string> read_lines(std::istream& stream) {
  std::vector<std::string> lines;
  std::unordered_set<std::string> seen;
  std::string line;
  while (std::getline(stream, line)) {
    // An empty line still takes a place, stored as "\n", so the indices of the lines after it do
    // not shift.
    if (line.empty()) line = "\n";
    if (seen.insert(line).second) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> embedded_vocab_lines() {
  // The embedded length leaves out the trailing NUL, so that byte is not read as part of the last
  // line.
  std::istringstream stream(
      std::string(reinterpret_cast<const char*>(data_bert_vocab_txt), static_cast<size_t>(data_bert_vocab_txt_len)));
  return read_vocab_lines(stream);
}

std::vector<std::string> file_vocab_lines(const std::string& path) {
  // A path that does not open leaves the stream closed, which read_vocab_lines(std::ifstream&)
  // reports with std::runtime_error.
  std::ifstream stream(path, std::ios::in);
  return read_vocab_lines(stream);
}

}  // namespace

// A repeated token keeps its first index and later copies are skipped, so indices stay dense from
// 0 to size() - 1. Every slot starts at -1, meaning empty.
Vocab::Vocab(std::vector<std::string> tokens, const std::optional<int64_t>& default_index)
    : slot_table_(kSlotCount, -1), default_index_(default_index) {
  for (std::string& token : tokens) {
    size_t slot = find_slot(token);
    if (slot_table_[slot] >= 0) continue;
    // The check runs before inserting, so at most kSlotCount - 1 tokens are stored and at least
    // one slot stays -1, which ends every probe in find_slot.
    if (tokens_.size() >= kSlotCount - 1) throw std::length_error("vocabulary has too many tokens");
    tokens_.push_back(std::move(token));
    slot_table_[slot] = static_cast<int32_t>(tokens_.size() - 1);
  }
}

Vocab::Vocab(std::vector<std::string> tokens) : Vocab(std::move(tokens), std::nullopt) {}

// Probing is linear from the hash slot and wraps from the last slot to 0. It stops at the slot
// holding an equal token, or at the first empty slot, which is where that token would be inserted.
size_t Vocab::find_slot(const std::string_view& token) const {
  size_t slot = fnv1a(token) % kSlotCount;
  while (slot_table_[slot] >= 0) {
    const std::string& held = tokens_[static_cast<size_t>(slot_table_[slot])];
    if (held.size() == token.size() && held == token) break;
    slot = slot + 1 == kSlotCount ? 0 : slot + 1;
  }
  return slot;
}

bool Vocab::__contains__(const std::string_view& token) const { return slot_table_[find_slot(token)] >= 0; }

int64_t Vocab::__getitem__(const std::string_view& token) const {
  int32_t index = slot_table_[find_slot(token)];
  if (index >= 0) return index;
  return default_index_.value();
}

std::vector<std::string> read_vocab_lines(std::istringstream& stream) { return read_lines(stream); }

std::vector<std::string> read_vocab_lines(std::ifstream& stream) {
  if (!stream.is_open()) throw std::runtime_error("Stream is not open");
  return read_lines(stream);
}

// lower_case_ is true in both constructors, so Tokenize always decomposes, drops marks and
// lower-cases.
BERTEncoder::BERTEncoder() : vocab_(embedded_vocab_lines()), lower_case_(true), unk_token_("[UNK]") {}

BERTEncoder::BERTEncoder(const std::string& vocab_path)
    : vocab_(file_vocab_lines(vocab_path)), lower_case_(true), unk_token_("[UNK]") {}

// Each non-empty run between delimiters is pushed, and repeated, leading or trailing delimiters
// add nothing: " a  b " gives "a" and "b". The loop runs once more at start == size to take the
// final run, after which start becomes size + 1 and the loop ends.
void BERTEncoder::split_(const std::string& text, std::vector<std::string>& out, const char& delimiter) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// NUL, U+FFFD (the decoder's mark for broken bytes), control, format, surrogate, private-use and
// unassigned characters are dropped, along with nonspacing marks. Tab, newline, carriage return
// and space separators become a plain space, and every other character passes unchanged.
std::u32string BERTEncoder::_clean(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c == 0 || c == 0xFFFD) continue;
    // Tab, newline and CR fall in category Cc, so they must be excluded from the control-character
    // test in order to survive as spaces.
    const bool line_space = c == '\t' || c == '\n' || c == '\r';
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (!line_space && (c == 0x0D04 || category == UTF8PROC_CATEGORY_CN || category == UTF8PROC_CATEGORY_CC ||
                        category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_CS ||
                        category == UTF8PROC_CATEGORY_CO))
      continue;
    // Nonspacing marks are dropped even when lower_case_ is off. After nfd, this strips accents,
    // so "café" becomes "cafe".
    if (category == UTF8PROC_CATEGORY_MN) continue;
    if (line_space || c == ' ' || category == UTF8PROC_CATEGORY_ZS)
      out.push_back(U' ');
    else
      out.push_back(c);
  }
  return out;
}

// Each CJK or punctuation character is put between single spaces, and runs of spaces collapse into
// one, with no leading or trailing space: "Hi,  you!" becomes "Hi , you !".
std::u32string BERTEncoder::_basic_tokenize(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size() * 2);
  auto space_unless_after_space = [&out] {
    if (!out.empty() && out.back() != U' ') out.push_back(U' ');
  };
  for (char32_t c : text) {
    if (is_cjk(c) || is_ascii_punctuation(c) || is_punctuation_category(c)) {
      space_unless_after_space();
      out.push_back(c);
      out.push_back(U' ');
    } else if (c == U' ') {
      space_unless_after_space();
    } else {
      out.push_back(c);
    }
  }
  // Punctuation always pushes a space after itself, so a trailing space is removed here.
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// Matching is greedy, longest first: from `start`, the candidate shrinks one byte at a time until
// the vocabulary holds it, and every piece after the first is looked up with a "##" prefix. With
// "play" and "##ing" in the vocabulary, "playing" tries "playing", "playin" and so on down to
// "play", then "##ing". If even a one-byte candidate is missing, the whole token becomes
// unk_token_ and the pieces found so far are discarded.
void BERTEncoder::_max_seg(const std::string& token, std::vector<std::string>& out) {
  size_t start = 0;
  size_t end = token.size();
  std::vector<std::string> pieces;
  while (start < end) {
    std::string candidate = start > 0 ? "##" + token.substr(start, end - start) : token.substr(start, end - start);
    if (vocab_.__contains__(candidate)) {
      pieces.push_back(std::move(candidate));
      start = end;
      end = token.size();
    } else if (end == start + 1) {
      out.push_back(unk_token_);
      return;
    } else {
      --end;
    }
  }
  // Pieces are appended only once the whole token has been covered.
  out.insert(out.end(), pieces.begin(), pieces.end());
}

std::vector<std::string> BERTEncoder::Tokenize(const std::string& text) {
  std::vector<std::string> words;
  // This first split is on spaces only; _clean turns tabs and newlines into spaces, and the second
  // split separates the words they bounded.
  split_(text, words, ' ');
  std::vector<std::string> basic_tokens;
  for (const std::string& word : words) {
    // Bytes of a broken sequence become U+FFFD, which cleaning drops; the
    // rest of the word and the other words are kept.
    std::u32string points = decode_utf8(word);
    // The text makes a round trip through UTF-8 because nfd works on bytes, so accents end up as
    // separate marks for _clean to drop.
    if (lower_case_) points = decode_utf8(nfd(encode_utf8(points)));
    points = _basic_tokenize(_clean(points));
    if (lower_case_)
      for (char32_t& c : points) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    split_(encode_utf8(points), basic_tokens, ' ');
  }
  std::vector<std::string> pieces;
  for (const std::string& token : basic_tokens) {
    // A token longer than kMaxCharsPerWords bytes becomes unk_token_ without any piece lookup.
    if (token.size() <= kMaxCharsPerWords)
      _max_seg(token, pieces);
    else
      pieces.push_back(unk_token_);
  }
  return pieces;
}

std::vector<int64_t> BERTEncoder::Encode(const std::string& text) {
  std::vector<int64_t> ids;
  // Each piece is either a vocabulary entry or unk_token_. If the vocabulary lacks "[UNK]", an
  // unknown piece makes __getitem__ throw std::bad_optional_access, because this Vocab has no
  // default index.
  for (const std::string& piece : Tokenize(text)) ids.push_back(vocab_.__getitem__(piece));
  return ids;
}

std::vector<int64_t> DinoEncoder::Encode(std::string text) {
  // A '.' is appended unless the text already ends in one, so "a cat" and "a cat." encode alike,
  // and an empty prompt becomes ".".
  if (text.empty() || text.back() != '.') text.push_back('.');
  std::vector<int64_t> ids = bert_encoder_.Encode(text);
  // 101 goes in front and 102 at the end, after the period's id.
  ids.insert(ids.begin(), 101);
  ids.push_back(102);
  return ids;
}

// Encode takes its own copy, since it appends to its argument.
std::vector<int64_t> DinoEncoder::_Encode(const std::string& text) { return Encode(text); }

}  // namespace tokenizer
