// Byte-level BPE, CLIP and SD encoders: pre-tokenisation, byte characters,
// merging, the loaders and the framing of rows, over small hand-made tables
// and over the embedded CLIP tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "failure.h"
#include "tokenizer/clip_encoder.h"
#include "tokenizer/gpt2_bpe_encoder.h"
#include "tokenizer/regex.h"

namespace {

using kesto::testing::failureOf;
using Ids = std::vector<int64_t>;
using Strings = std::vector<std::string>;
namespace tk = tokenizer;

// Joins the two symbols of a merge pair into one key, for example "a" + kSep + "b"; the encoder is
// given the same separator.
const std::string kSep = "\x01";

// One CLIP encoder per test process, built from the embedded tables.
tk::CLIPEncoder& clip() {
  // Built on first call and shared by every test, so the embedded tables are loaded only once per
  // process.
  static tk::CLIPEncoder encoder;
  return encoder;
}

// The byte character of a byte, by the rule of the byte table.
std::string byte_char(int b) {
  // Bytes 33–126, 161–172 and 174–255 map to themselves. Every other byte gets 256 plus the number
  // of such bytes below it. Byte 32 has bytes 0–31 before it, giving 288 (U+0120). Byte 173 has
  // 0–32 and 127–160 before it, 67 bytes, giving U+0143.
  const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
  int cp = b;
  if (!printable) {
    cp = 256;
    for (int o = 0; o < b; ++o)
      if (!((o >= 33 && o <= 126) || (o >= 161 && o <= 172) || o >= 174)) ++cp;
  }
  std::string s;
  // Code points never exceed 323, so one byte or a two-byte UTF-8 sequence always suffices.
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

std::map<int64_t, std::string> byte_table() {
  std::map<int64_t, std::string> table;
  // Covers all 256 bytes, in the map form the encoder takes.
  for (int b = 0; b < 256; ++b) table[b] = byte_char(b);
  return table;
}

TEST(BytePairEncoder, Gpt2PreTokenizerGivesTrailingSpaceToTheNextPiece) {
  struct Case {
    std::string text;
    Strings pieces;
  };
  // A run of spaces gives its last space to the following word; in "a \n", where no word follows,
  // the whitespace stays together.
  const Case cases[] = {
      {"", {}},
      {"a  b", {"a", " ", " b"}},
      {"a\tb", {"a", "\t", "b"}},
      {"a \n", {"a", " \n"}},
      {"  word", {" ", " word"}},
      {"Hello world's 42!!", {"Hello", " world", "'s", " 42", "!!"}},
      {"x\x0b\x0by", {"x", "\x0b", "\x0b", "y"}},
      {"end ", {"end", " "}},
  };
  for (const auto& c : cases) EXPECT_EQ(tk::gpt2_bpe_pre_tokenizer(c.text), c.pieces) << c.text;
}

TEST(BytePairEncoder, FreeFunctions) {
  // The search starts at the given index: from 1 it finds the second "a" at 2, and a start at or
  // past the end gives -1.
  EXPECT_EQ(tk::list_str_index({"a", "b", "a"}, "a", 1), 2);
  EXPECT_EQ(tk::list_str_index({"a", "b"}, "a", 2), -1);
  EXPECT_EQ(tk::list_str_index({"a", "b"}, "a", 7), -1);
  EXPECT_EQ(tk::list_str_index({"a", "b"}, "c", 0), -1);
  EXPECT_EQ(tk::concatenate_strings({}), "");
  EXPECT_EQ(tk::concatenate_strings({"ab", "c"}), "abc");
  // Pairs come in first-seen order without repeats: "a b a b" yields ab, ba, ab, and ab is kept
  // once.
  EXPECT_EQ(tk::get_pairs({"a", "b", "a", "b"}, kSep),
            (Strings{"a" + kSep + "b", "b" + kSep + "a"}));
  EXPECT_TRUE(tk::get_pairs({"a"}, kSep).empty());
  // Only the first separator splits; the rest stays in the second half.
  EXPECT_EQ(tk::split_tokens("ab" + kSep + "c" + kSep + "d", kSep), std::make_pair(std::string("ab"), "c" + kSep + "d"));
  EXPECT_TRUE(tk::is_whitespace(""));
  // The empty string counts as whitespace; the 0xA0 byte does not.
  EXPECT_TRUE(tk::is_whitespace(" \t\n\x0b\x0c\r"));
  EXPECT_FALSE(tk::is_whitespace(" \xa0"));
}

TEST(BytePairEncoder, MergesRankedPairsAndFindsTheEarliestBestPair) {
  const std::map<std::string, int64_t> merges = {{"x" + kSep + "x", 0}, {"a" + kSep + "b", 1}, {"ab" + kSep + "c", 2},
                                                 {"c" + kSep + "d", 1}};
  std::map<std::string, int64_t> tokens;
  // Ids are distinct, and the test reads them back through tokens[...] rather than relying on
  // their values.
  for (const char* t : {"x", "xx", "a", "b", "c", "d", "ab", "abc", "cd"}) tokens[t] = static_cast<int64_t>(tokens.size());
  tk::GPT2BPEEncoder encoder(tokens, merges, kSep, byte_table());

  // The x-x pair ranks 0, and only its leftmost occurrence merges in a pass, leaving "xx", "x".
  EXPECT_EQ(encoder.BPE_({"x", "x", "x"}), (Strings{"xx", "x"}));
  // a-b (rank 1) merges first, then ab-c (rank 2) makes "abc".
  EXPECT_EQ(encoder.BPE_({"a", "b", "c"}), (Strings{"abc"}));
  EXPECT_EQ(encoder.BPE_({"q"}), (Strings{"q"}));
  EXPECT_EQ(encoder.BPE_({"q", "r", "s"}), (Strings{"q", "r", "s"}));
  // "a b" and "c d" share rank 1: the earlier key wins.
  EXPECT_EQ(encoder.FindBestPair_({"c" + kSep + "d", "a" + kSep + "b"}), "c" + kSep + "d");
  // Unknown pairs all share the same rank, so the first in the list wins.
  EXPECT_EQ(encoder.FindBestPair_({"q" + kSep + "r", "r" + kSep + "s"}), "q" + kSep + "r");
  // An unknown pair ranks one past the table size: 4 merges + 1 = 5.
  EXPECT_EQ(encoder.GetBPEMergeRank_("nope"), 5);  // table size + 1
  // Trace: the x-x pair at rank 0 merges first, then a-b, then ab-c, leaving "abc" and "xx".
  EXPECT_EQ(encoder.Encode("abcxx"), (Ids{tokens["abc"], tokens["xx"]}));
  // " xx" keeps the space's byte character, which has no id here.
  EXPECT_EQ(encoder.Tokenize("abc xx"), (Strings{"abc", "\xc4\xa0", "xx"}));
}

TEST(BytePairEncoder, PatternThatDoesNotCompileFailsAtUse) {
  // Constructing from a bad pattern does not throw; the error surfaces on first use.
  const tk::Regex broken("(unclosed");
  re2::StringPiece input("unclosed");
  std::string match;
  const auto f = failureOf([&] { broken.FindAndConsume(&input, &match); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_NE(f.what.find("pattern does not compile"), std::string::npos) << f.what;

  // FindAndConsume skips text that does not match and returns each captured letter run until the
  // input runs out.
  const tk::Regex words(R"((\pL+))");
  re2::StringPiece text("ab, cd");
  Strings found;
  while (words.FindAndConsume(&text, &match)) found.push_back(match);
  EXPECT_EQ(found, (Strings{"ab", "cd"}));
}

TEST(BytePairEncoder, EveryByteHasACharacter) {
  tk::GPT2BPEEncoder encoder({}, {}, kSep, byte_table());
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // With the flag false every byte becomes its byte character; with it true the text passes
  // through as one symbol.
  const Strings symbols = encoder.ByteEncode_(all, false);
  ASSERT_EQ(symbols.size(), 256u);
  EXPECT_EQ(symbols[0], "\xc4\x80");    // U+0100
  EXPECT_EQ(symbols[32], "\xc4\xa0");   // space is U+0120
  EXPECT_EQ(symbols[65], "A");
  EXPECT_EQ(symbols[173], "\xc5\x83");  // the last of the 68 others, U+0143
  EXPECT_EQ(encoder.ByteEncode_("keep", true), Strings{"keep"});
}

TEST(BytePairEncoder, EncodeFailsWhenASymbolHasNoId) {
  tk::GPT2BPEEncoder encoder({}, {}, kSep, byte_table());
  // "a" becomes the symbol "a", which has no id in an empty vocabulary.
  const auto f = failureOf([&] { encoder.Encode("a"); });
  EXPECT_EQ(f.kind, "out_of_range");
  // Empty text yields nothing without any id lookup.
  EXPECT_TRUE(encoder.Encode("").empty());
  EXPECT_TRUE(encoder.Tokenize("").empty());
}

TEST(BytePairEncoder, LoadersRefuseWrongJson) {
  // The directory is named after the process id, so concurrent runs do not share files.
  const auto dir = std::filesystem::temp_directory_path() / ("kesto_bpe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string kind;
    std::string text;
  };
  // JSON type errors and a missing file surface as non-standard exceptions, kind "other"; a key
  // that is not a number gives invalid_argument.
  const Case cases[] = {
      {"string value", [&] { tk::io::loadBpe(write("s.json", R"({"a": "1"})")); }, "other",
       "type must be number, but is string"},
      {"array", [&] { tk::io::loadBpe(write("a.json", "[1]")); }, "other", "type must be object, but is array"},
      {"missing file", [&] { tk::io::loadBpe((dir / "absent.json").string()); }, "other", "parse error"},
      {"letter name", [&] { tk::io::loadBytesToUnicode(write("l.json", R"({"x1": "a"})")); }, "invalid_argument", ""},
      {"number value", [&] { tk::io::loadBytesToUnicode(write("n.json", R"({"1": 2})")); }, "other",
       "type must be string, but is number"},
  };
  for (const auto& c : cases) {
    const auto f = failureOf(c.call);
    EXPECT_EQ(f.kind, c.kind) << c.what;
    EXPECT_NE(f.what.find(c.text), std::string::npos) << c.what << ": " << f.what;
  }
  // " 7x" and "07" both read as 7, and the kept value is "a"; a leading space and trailing letters
  // in a key are tolerated.
  const auto bytes = tk::io::loadBytesToUnicode(write("b.json", R"({" 7x": "a", "07": "b", "8": "c"})"));
  EXPECT_EQ(bytes, (std::map<int64_t, std::string>{{7, "a"}, {8, "c"}}));
  std::filesystem::remove_all(dir);
}

TEST(ClipEncoder, EmbeddedTablesFollowTheByteAndTokenRules) {
  // Special tokens encode to their ids directly rather than through byte merging.
  EXPECT_EQ(clip()._Encode("<|startoftext|>"), Ids{49406});
  EXPECT_EQ(clip()._Encode("<|endoftext|>"), Ids{49407});
  EXPECT_EQ(clip().Encode("A"), Ids{256 + ('a' - 33)});  // lower-cased, then "a</w>"
  EXPECT_EQ(clip()._Tokenize("!"), Strings{"!</w>"});
  EXPECT_EQ(clip()._Encode("!"), Ids{256});                     // byte 33 is the first printable
  EXPECT_EQ(clip()._Tokenize("i"), Strings{"i</w>"});
}

TEST(ClipEncoder, PublishedIdsOfRealPrompts) {
  // Ids worked out from the published merge list's rules.
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"a photo of a cat", {320, 1125, 539, 320, 2368}},
      {"A Photo Of A Cat", {320, 1125, 539, 320, 2368}},
      {"an astronaut riding a horse on mars", {550, 18376, 6765, 320, 4558, 525, 7496}},
      {"hello world!!", {3306, 1002, 748}},
      {"it's 2024", {585, 568, 273, 271, 273, 275}},
      {"photorealistic portrait, 8k, highly detailed", {1153, 16157, 5352, 267, 279, 330, 267, 5302, 12609}},
      {"supercalifragilisticexpialidocious", {1642, 2857, 13093, 2076, 5868, 26850, 835, 639, 38466}},
  };
  for (const auto& c : cases) EXPECT_EQ(clip().Encode(c.text), c.ids) << c.text;
}

TEST(ClipEncoder, CaseSpaceDigitsAndSpecialTokens) {
  EXPECT_EQ(clip().Encode("  \t a photo of a cat \n"), clip().Encode("a photo of a cat"));
  // _Encode does not lower-case, while Encode does (compare "A" above), so these differ.
  EXPECT_NE(clip()._Encode("CAT"), clip()._Encode("cat"));
  // Special tokens are matched after lower-casing.
  EXPECT_EQ(clip().Encode("<|STARTOFTEXT|>"), Ids{49406});
  // A special token inside text still gets its own id after the ordinary word.
  EXPECT_EQ(clip().Encode("x <|endoftext|>"), (Ids{clip().Encode("x")[0], 49407}));
  EXPECT_EQ(clip()._Tokenize("123"), (Strings{"1</w>", "2</w>", "3</w>"}));
  EXPECT_TRUE(clip().Encode("").empty());
  EXPECT_TRUE(clip().Encode(" \t\n\x0b\x0c\r").empty());
  // A vertical tab inside the text is a piece; at either end trim removes it.
  EXPECT_EQ(tk::clip_pre_tokenizer("a\x0b" "b"), (Strings{"a", "\x0b", "b"}));
  EXPECT_EQ(clip().Encode("\x0b" "a\x0b"), clip().Encode("a"));
  // toLower touches ASCII only; the pattern still reads other letters as letters.
  std::string text = "\xc3\x89T\xc3\xa9";
  tk::toLower(text);
  EXPECT_EQ(text, "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(tk::clip_pre_tokenizer("\xc3\x89t\xc3\xa9!"), (Strings{"\xc3\x89t\xc3\xa9", "!"}));
  std::string spaced = " \t x y \r\n";
  tk::trim(spaced);
  EXPECT_EQ(spaced, "x y");
}

TEST(SdEncoder, RowsAreFramedPaddedAndTruncated) {
  tk::SDEncoder one(false);
  tk::SDEncoder two(true);
  // "a photo of a cat" encodes to five text ids.
  const Ids cat = clip().Encode("a photo of a cat");

  Ids row = one.Encode("a photo of a cat");
  ASSERT_EQ(row.size(), 77u);
  // The row is the start id, the five text ids, then the end id.
  EXPECT_EQ(Ids(row.begin(), row.begin() + 7), (Ids{49406, 320, 1125, 539, 320, 2368, 49407}));
  // The first row is padded with the end id, 77 - 7 = 70 of them.
  EXPECT_EQ(Ids(row.begin() + 7, row.end()), Ids(70, 49407));

  Ids rows = two.Encode("a photo of a cat");
  ASSERT_EQ(rows.size(), 154u);
  EXPECT_EQ(Ids(rows.begin(), rows.begin() + 77), row);
  EXPECT_EQ(Ids(rows.begin() + 77, rows.begin() + 84), (Ids{49406, 320, 1125, 539, 320, 2368, 49407}));
  // The second row pads with 0 instead.
  EXPECT_EQ(Ids(rows.begin() + 84, rows.end()), Ids(70, 0));

  // A lone space trims to nothing, leaving only start and end in each row.
  Ids empty = two.Encode(" ");
  EXPECT_EQ(Ids(empty.begin(), empty.begin() + 2), (Ids{49406, 49407}));
  EXPECT_EQ(Ids(empty.begin() + 2, empty.begin() + 77), Ids(75, 49407));
  EXPECT_EQ(Ids(empty.begin() + 77, empty.begin() + 79), (Ids{49406, 49407}));
  EXPECT_EQ(Ids(empty.begin() + 79, empty.end()), Ids(75, 0));

  // Each digit is one id: n digits give n text ids.
  for (int n : {74, 75, 76, 90}) {
    const Ids full = one.Encode(std::string(static_cast<size_t>(n), '7'));
    ASSERT_EQ(full.size(), 77u) << n;
    // At most 75 text ids fit between start and end, so for 76 and 90 digits the text is cut to
    // 75, and the end id always sits just after the last kept digit.
    const size_t kept = static_cast<size_t>(std::min(n, 75));
    EXPECT_EQ(full[kept], clip().Encode("7")[0]) << n;
    EXPECT_EQ(full[kept + 1], 49407) << n;
  }
}

}  // namespace
