#include "tokenizer/regex.h"

#include <stdexcept>

namespace tokenizer {

Regex::Regex(const std::string& pattern) : regex_(std::make_unique<re2::RE2>(pattern)), pattern_(pattern) {}

Regex::~Regex() = default;

bool Regex::FindAndConsume(re2::StringPiece* input, std::string* match) const {
  // A pattern that failed to compile would match nothing; that must not pass
  // for text without pieces.
  if (!regex_->ok()) throw std::runtime_error("pattern does not compile: " + regex_->error());
  return re2::RE2::FindAndConsume(input, *regex_, match);
}

}  // namespace tokenizer
