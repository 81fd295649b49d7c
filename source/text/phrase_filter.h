// The banned-phrase filter's two steps, for any list of phrases.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace kesto::text {

// Compiles each phrase as an ECMAScript pattern; throws std::runtime_error
// naming the position of a phrase that is no valid pattern.
std::vector<std::regex> compile_phrases(const std::vector<std::string>& phrases);
// Replaces every match of each pattern, pattern after pattern, with nothing.
std::string remove_phrases(std::string text, const std::vector<std::regex>& patterns);

}  // namespace kesto::text
