/*
 * Holds the process-wide banned-word list in raw storage whose lifetime follows a counter: each
 * translation unit including the header has a static BannedWordsInitializer, the first constructor
 * builds the list from the embedded data and the last destructor destroys it. This lets another
 * file's static initialiser use banned_words once the header is included, whatever the link order.
 * The filter compiles the entries once into regular expressions and removes their matches one
 * pattern after another.
 */
#include "text/banned_words.h"
#include "text/phrase_filter.h"

#include <cstdint>
#include <new>
#include <regex>
#include <stdexcept>
#include <type_traits>

extern "C" {
extern const char data_banned_words_txt[];
extern const uint32_t data_banned_words_txt_len;
}

namespace {

using WordList = std::vector<std::string>;

int counter;  // zero-initialised before any dynamic initialiser runs
std::aligned_storage_t<sizeof(WordList), alignof(WordList)> storage;

}  // namespace

// Binds to the storage rather than to a constructed object; reading it is valid only after the
// first initializer has run.
std::vector<std::string>& banned_words = reinterpret_cast<WordList&>(storage);

namespace kesto::text {

BannedWordsInitializer::BannedWordsInitializer() {
  if (counter++ == 0) new (&storage) WordList(parse_banned_words(data_banned_words_txt, data_banned_words_txt_len));
}

BannedWordsInitializer::~BannedWordsInitializer() {
  if (--counter == 0) reinterpret_cast<WordList&>(storage).~WordList();
}

// Worked trace of "a\r\n\nb": the first line stops at the line feed, its carriage return is
// dropped, giving "a"; the empty line adds nothing; "b" ends at length without a line feed.
// Result: {"a", "b"}.
std::vector<std::string> parse_banned_words(const char* text, size_t length) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (end < length && text[end] != '\n') ++end;
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    if (stop > start) entries.emplace_back(text + start, stop - start);
    // Skips the line feed; after the last line, start passes length and the loop ends.
    start = end + 1;
  }
  return entries;
}

}  // namespace kesto::text

namespace kesto::text {

std::vector<std::regex> compile_phrases(const std::vector<std::string>& phrases) {
  std::vector<std::regex> compiled;
  compiled.reserve(phrases.size());
  for (size_t i = 0; i < phrases.size(); ++i) {
    try {
      compiled.emplace_back(phrases[i]);
    } catch (const std::regex_error& e) {
      // The index counts every phrase, so it points at the failing entry in the list.
      throw std::runtime_error("banned phrase " + std::to_string(i) + " is no valid pattern: " + e.what());
    }
  }
  return compiled;
}

std::string remove_phrases(std::string text, const std::vector<std::regex>& patterns) {
  for (const std::regex& pattern : patterns) {
    if (text.empty()) break;
    // Patterns run in sequence on the result, so one removal can join text that a later pattern
    // then matches.
    text = std::regex_replace(text, pattern, "");
  }
  return text;
}

}  // namespace kesto::text

std::string filter_banned_words(std::string text) {
  // Compiled once; when an entry fails to compile the static stays unset and
  // every call fails again.
  static const std::vector<std::regex> patterns = kesto::text::compile_phrases(banned_words);
  return kesto::text::remove_phrases(std::move(text), patterns);
}
