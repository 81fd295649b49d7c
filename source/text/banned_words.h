// The process-wide list of banned words and phrases, and the filter that
// cuts them out of text prompts.
#pragma once

#include <string>
#include <vector>

// Built once at library load, from the embedded list, by whichever including
// source file's initialiser runs first; read-only afterwards.
extern std::vector<std::string>& banned_words;

// Removes every occurrence of every entry of `banned_words`, entry after
// entry in list order. Each entry is an ECMAScript regular expression,
// matched case-sensitively with no word boundaries; the text around a removed
// entry stays as it was. The patterns are compiled once, on first use; an
// entry that does not compile makes every call fail with std::runtime_error.
std::string filter_banned_words(std::string text);

namespace kesto::text {

// Steps the list's initialisation counter: the first instance builds the
// list, the last one destroys it.
struct BannedWordsInitializer {
  BannedWordsInitializer();
  ~BannedWordsInitializer();
};

// Splits embedded list text into entries: one per line, empty lines and a
// carriage return before the line feed left out.
std::vector<std::string> parse_banned_words(const char* text, size_t length);

}  // namespace kesto::text

static kesto::text::BannedWordsInitializer banned_words_initializer;
