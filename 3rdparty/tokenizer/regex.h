// Thin wrapper over a compiled re2 pattern, used by the pre-tokenisers.
#pragma once

#include <memory>
#include <string>

#include <re2/re2.h>

namespace tokenizer {

class Regex {
 public:
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Finds the next match anywhere in `input`, stores capture group 1 in
  // `match` and advances `input` past the match. False when no match is left.
  // Throws std::runtime_error when the pattern did not compile.
  bool FindAndConsume(re2::StringPiece* input, std::string* match) const;

  const std::string& pattern() const { return pattern_; }

 private:
  std::unique_ptr<re2::RE2> regex_;
  std::string pattern_;
};

}  // namespace tokenizer
