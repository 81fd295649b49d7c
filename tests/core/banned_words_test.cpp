// Banned-phrase filter over the embedded list (run against libengine_slim, so
// the filter is checked in the build without the tensor library).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure.h"
#include "text/banned_words.h"
#include "text/phrase_filter.h"

namespace {

using kesto::testing::failureOf;

TEST(BannedWords, ListIsBuiltAtLoadFromTheEmbeddedData) {
  ASSERT_FALSE(banned_words.empty());
  for (const std::string& entry : banned_words) {
    EXPECT_FALSE(entry.empty());
    for (char c : entry) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry;
  }
  if (banned_words.front() != "nsfw") GTEST_SKIP() << "order checked on the project's list";
  // The project's list keeps a shorter entry ahead of a longer one holding it.
  std::vector<std::string> expected_order;
  for (const char* e : {"porn", "pornographic", "explicit", "sexually explicit"}) expected_order.push_back(e);
  std::vector<std::string> seen;
  for (const std::string& entry : banned_words)
    for (const std::string& e : expected_order)
      if (entry == e) seen.push_back(entry);
  EXPECT_EQ(seen, expected_order);
}

TEST(BannedWords, FilterRemovesEntriesWhereverTheyStandCaseSensitively) {
  if (banned_words.front() != "nsfw") GTEST_SKIP() << "cases are written for the project's list";
  struct Case {
    const char* text;
    const char* filtered;
  };
  const Case cases[] = {
      {"", ""},
      {"a photo of a cat", "a photo of a cat"},
      {"caf\xc3\xa9 \xff\xfe broken bytes", "caf\xc3\xa9 \xff\xfe broken bytes"},
      {"nsfw", ""},
      {"NSFW", "NSFW"},
      {"Nude", "Nude"},
      {"a nude figure", "a  figure"},
      {" nsfw ", "  "},
      {"nsfwnsfw", ""},
      {"denuded", "ded"},
      {"gorgeous", "gorgeous"},
      // The shorter entry comes first and leaves the rest of the longer one.
      {"pornographic", "ographic"},
      {"sexually explicit art", "sexually  art"},
      // Removing one entry can join a later entry, which then goes too.
      {"gonakedre", ""},
      {"two\nlines with gore\tand tabs", "two\nlines with \tand tabs"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_banned_words(c.text), c.filtered) << c.text;
}

TEST(BannedWords, ListTextSplitsIntoLines) {
  const std::string text = "one\r\ntwo words\n\nthree\n";
  EXPECT_EQ(kesto::text::parse_banned_words(text.data(), text.size()),
            (std::vector<std::string>{"one", "two words", "three"}));
  EXPECT_EQ(kesto::text::parse_banned_words("last", 4), std::vector<std::string>{"last"});
  EXPECT_TRUE(kesto::text::parse_banned_words("", 0).empty());
}

TEST(BannedWords, PhrasesCompileOnceAndABrokenOneIsAnError) {
  const auto patterns = kesto::text::compile_phrases({"ab", "c d"});
  EXPECT_EQ(kesto::text::remove_phrases("xabyc dz", patterns), "xyz");
  EXPECT_EQ(kesto::text::remove_phrases("", patterns), "");

  const auto f = failureOf([] { kesto::text::compile_phrases({"fine", "(unclosed"}); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_NE(f.what.find("banned phrase 1 is no valid pattern"), std::string::npos) << f.what;
}

}  // namespace
