// Word-piece and SentencePiece tokenizers, the text encoding entry points and
// the text value node's filtered value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "computation_graph/nodes/value_nodes.h"
#include "failure.h"
#include "text/banned_words.h"
#include "text/full/text_encoding.h"
#include "tokenizer/bert_encoder.h"
#include "tokenizer/gemma_tokenizer.h"
#include "tokenizer/tokenizer_data.h"

namespace {

using kesto::testing::failureOf;
using kesto::testing::leveled;
using Ids = std::vector<int64_t>;
using Strings = std::vector<std::string>;
namespace tk = tokenizer;
namespace ml = kesto::ml_core;

std::filesystem::path temp_file(const std::string& name, const std::string& content) {
  const auto path = std::filesystem::temp_directory_path() / ("kesto_tok_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A word-piece vocabulary written by the test, so the cases do not depend on
// the embedded one.
tk::BERTEncoder& bert() {
  static tk::BERTEncoder encoder = [] {
    std::string lines = "[PAD]\n[UNK]\n";
    for (const char* t : {".", ",", "!", "a", "c", "e", "h", "l", "o", "t", "x", "##a", "##e", "##l", "##o", "##t",
                          "cafe", "cat", "dog", "play", "##ing", "\xe4\xb8\xad", "\xe5\x9b\xbd"})
      lines += std::string(t) + "\n";
    const auto path = temp_file("vocab.txt", lines);
    tk::BERTEncoder built(path.string());
    std::filesystem::remove(path);
    return built;
  }();
  return encoder;
}

Ids ids_of(const ml::KestoTensor& t) {
  at::Tensor flat = t.tensor.to(at::kLong).contiguous().view({-1});
  return Ids(flat.data_ptr<int64_t>(), flat.data_ptr<int64_t>() + flat.numel());
}

// Vocab assigns indices in first-seen order and skips repeats: "a" is 0, "b" is 1, the second "a"
// takes no index, so "c" is 2 and the size is 3.
TEST(WordPiece, VocabularyKeepsFirstOccurrencesAndLooksUp) {
  tk::Vocab vocab({"a", "b", "a", "c"});
  EXPECT_EQ(vocab.size(), 3u);
  EXPECT_EQ(vocab.__getitem__("c"), 2);
  EXPECT_TRUE(vocab.__contains__("a"));
  EXPECT_FALSE(vocab.__contains__("ab"));
  // Without a default, looking up an unknown word throws, and failureOf files that throw under
  // "other".
  EXPECT_EQ(failureOf([&] { vocab.__getitem__("zz"); }).kind, "other");  // bad_optional_access
  // With a default index, any unknown word answers that index instead of throwing.
  tk::Vocab with_default({"a"}, std::optional<int64_t>(7));
  EXPECT_EQ(with_default.__getitem__("zz"), 7);

  // Lines are x, y, x, empty, "z\r", empty. The repeated "x" and the second empty line add
  // nothing, the first empty line comes back as "\n", and the carriage return is kept.
  std::istringstream text("x\ny\nx\n\nz\r\n\n");
  EXPECT_EQ(tk::read_vocab_lines(text), (Strings{"x", "y", "\n", "z\r"}));
  // A stream that never opened throws runtime_error instead of giving an empty vocabulary, and the
  // BERTEncoder constructor lets the same error through.
  std::ifstream missing("/nonexistent/vocab.txt");
  const auto f = failureOf([&] { tk::read_vocab_lines(missing); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_EQ(f.what, "Stream is not open");
  EXPECT_EQ(failureOf([] { tk::BERTEncoder("/nonexistent/vocab.txt"); }).what, "Stream is not open");
}

TEST(WordPiece, TokenizeCleansSplitsAndSegments) {
  struct Case {
    std::string text;
    Strings pieces;
  };
  // Each text with the pieces expected from the test's own vocabulary. "hello" has no whole-word
  // entry, so it falls to single letters followed by "##" continuations. "cab" has no "##b", so
  // the whole word becomes one "[UNK]" rather than the pieces that did match.
  const Case cases[] = {
      {"", {}},
      {"cat dog", {"cat", "dog"}},
      {"CAT Caf\xc3\xa9", {"cat", "cafe"}},          // lower-cased, accent stripped
      {"Cafe\xcc\x81", {"cafe"}},                    // combining accent
      {"a,cat", {"a", ",", "cat"}},
      {"\xe4\xb8\xad\xe5\x9b\xbd", {"\xe4\xb8\xad", "\xe5\x9b\xbd"}},
      {"playing", {"play", "##ing"}},
      {"hello", {"h", "##e", "##l", "##l", "##o"}},
      {"cat\tdog\ncat\r", {"cat", "dog", "cat"}},
      {"c\x01" "a\xe0\xb4\x84t", {"cat"}},            // control character and U+0D04 vanish
      {"cab", {"[UNK]"}},                            // no piece for "##b": none of the token's pieces
      {"a\xe2\x98\x83", {"[UNK]"}},
      // Broken UTF-8 costs only its own bytes, not the prompt.
      {"cat \xff dog", {"cat", "dog"}},
      {"ca\xfft", {"cat"}},
      {"cat \xc3 dog \xe2\x98", {"cat", "dog"}},
  };
  // The text is streamed after the check, so a failing case names its input.
  for (const auto& c : cases) EXPECT_EQ(bert().Tokenize(c.text), c.pieces) << c.text;

  // A word of 101 characters is one "[UNK]", while one of exactly 100 is still split: "a" followed
  // by 99 "##a" pieces.
  EXPECT_EQ(bert().Tokenize(std::string(101, 'a')), Strings{"[UNK]"});
  Strings hundred = bert().Tokenize(std::string(100, 'a'));
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred.front(), "a");
  EXPECT_EQ(hundred.back(), "##a");
  EXPECT_EQ(bert().Encode("cat ."), (Ids{19, 2}));  // lines of "cat" and "."
}

TEST(WordPiece, DinoFramingOfTheEmbeddedVocabulary) {
  // DINO uses the embedded vocabulary. Even the empty text gives three ids, framed by 101 and 102.
  const Ids empty = ids_of(encode_text("", tk::DINO));
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty.front(), 101);
  EXPECT_EQ(empty.back(), 102);
  // "." alone encodes the same as "", so the middle id of the empty encoding is the one for ".".
  EXPECT_EQ(ids_of(encode_text(".", tk::DINO)), empty);
  // A prompt without a final "." gets one: "a cat" and "a cat." encode alike.
  EXPECT_EQ(ids_of(encode_text("a cat", tk::DINO)), ids_of(encode_text("a cat.", tk::DINO)));
  // An invalid byte contributes nothing, which leaves the same ids as the empty prompt.
  EXPECT_EQ(ids_of(encode_text("\xff", tk::DINO)), empty);
}

// The embedded vocabulary is the published one: its ids are those every
// model of this kind was trained with.
TEST(WordPiece, RealVocabularyGivesThePublishedIds) {
  // The byte length pins the expectations below to this exact embedded file.
  EXPECT_EQ(data_bert_vocab_txt_len, 231508u);
  // "A" and "a" share id 1037 because the text is lower-cased. The final 1012 is the "." added
  // before 102 even though the prompt has none.
  EXPECT_EQ(ids_of(encode_text("A photo of a Cat", tk::DINO)), (Ids{101, 1037, 6302, 1997, 1037, 4937, 1012, 102}));
  EXPECT_EQ(ids_of(encode_text("Hello, world", tk::DINO)), (Ids{101, 7592, 1010, 2088, 1012, 102}));
}

// Reads the embedded SentencePiece model's piece count and piece types from
// its protobuf wire form (pieces are field 1, a piece's type its field 3).
struct ModelStructure {
  // Every top-level field 1 entry in the model counts here, however many there are.
  size_t pieces = 0;
  std::vector<int> types;  // of the first 109 pieces; 1 where the type is left out
};

// Walks the top-level fields of the wire form. Each key's low three bits give the wire type, and
// the rest give the field number. The walk stops at any wire type it cannot skip or at a length
// that runs past the end.
ModelStructure embedded_model_structure() {
  const unsigned char* p = __tokenizer_as_char;
  const unsigned char* const end = p + __tokenizer_as_char_len;
  // Reads one base-128 varint, low 7 bits first, advancing q by reference. It stops at a byte
  // without the high bit, at stop, or after 64 bits. Bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
  auto varint = [&](const unsigned char*& q, const unsigned char* stop) {
    uint64_t v = 0;
    for (int shift = 0; q < stop && shift < 64; shift += 7) {
      const unsigned char b = *q++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  ModelStructure s;
  while (p < end) {
    const uint64_t key = varint(p, end);
    const unsigned wire = key & 7;
    // Wire type 0 is a varint value: it is read and dropped.
    if (wire == 0) {
      varint(p, end);
      continue;
    }
    // Wire types 5 and 1 are fixed 4- and 8-byte values, skipped without reading.
    if (wire == 5 || wire == 1) {
      p += wire == 5 ? 4 : 8;
      continue;
    }
    // Anything other than a length-delimited field (such as group markers) ends the scan, so
    // pieces after it would not be counted.
    if (wire != 2) break;
    const uint64_t length = varint(p, end);
    // A length longer than what remains stops the scan instead of reading past the buffer.
    if (length > uint64_t(end - p)) break;
    const unsigned char* const stop = p + length;
    // Field 1 is a piece. Its own fields are scanned only inside [p, stop), using the same
    // skipping rules.
    if ((key >> 3) == 1) {
      // A piece that leaves out field 3 keeps the default type 1.
      int type = 1;
      for (const unsigned char* q = p; q < stop;) {
        const uint64_t k = varint(q, stop);
        // The key 3 << 3 = 24 is field 3 with wire type 0, which is the piece type.
        if (k == (3 << 3)) type = int(varint(q, stop));
        else if ((k & 7) == 2) q += varint(q, stop);
        else if ((k & 7) == 5) q += 4;
        else varint(q, stop);
      }
      // Every piece is counted, but types are kept only for the first 109, which covers indices 0
      // to 108 as checked below.
      if (s.pieces++ < 109) s.types.push_back(type);
    }
    // The walk jumps past the whole length-delimited field, whatever its number.
    p = stop;
  }
  return s;
}

// Runs when the embedded model has the published structure: 256,000 pieces,
// control pieces 0-2, unknown 3, user-defined 106-108.
TEST(PromptTokenizer, RealModelFramesWithThePublishedIds) {
  const ModelStructure s = embedded_model_structure();
  const bool published = s.pieces == 256000 && s.types.size() == 109 && s.types[0] == 3 && s.types[1] == 3 &&
                         s.types[2] == 3 && s.types[3] == 2 && s.types[106] == 4 && s.types[107] == 4 &&
                         s.types[108] == 4;
  // Any other model, for instance a smaller one, skips the test instead of failing.
  if (!published) GTEST_SKIP() << "needs a model with the published structure";
  // The empty prompt gives 20 ids: the seven-id head 2,106,1645,108,106,1645,108, then the 13 ids
  // from the first 107 on.
  EXPECT_EQ(tk::GemmaTokenizer().Encode(""), (std::vector<int>{2, 106, 1645, 108, 106, 1645, 108, 107, 235322, 96396,
                                                              235313, 108, 106, 2516, 108, 107, 235322, 96396, 235313,
                                                              108}));
  // The five prompt ids sit at index 7, between the same head and tail as the empty encoding: 7 +
  // 5 + 13 = 25 ids.
  EXPECT_EQ(ids_of(encode_text("A photo of a cat", tk::GEMMA)),
            (Ids{2, 106, 1645, 108, 106, 1645, 108, 235280, 2686, 576, 476, 4401, 107, 235322, 96396, 235313, 108,
                 106, 2516, 108, 107, 235322, 96396, 235313, 108}));
}

// Turns each pair of hex digits into one byte, so six digits give three bytes. An odd last digit
// is ignored by the i + 1 < size bound, and std::stoi throws on a non-hex pair.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Prompts of many kinds (scripts, emoji, digits, white space runs, turn
// markers and specials written out) with the ids the published tokenizer
// gives them (made by data/make_prompt_tokenizer_cases.py); the prompts that
// are not valid UTF-8 carry the embedded model's own ids. Each prompt's ids
// stand between the framing's, and decode back to the prompt.
TEST(PromptTokenizer, AgreesWithThePublishedTokenizer) {
  // The directory comes from the KESTO_TEST_DATA_DIR macro. Each line of the file is one JSON
  // case.
  std::ifstream file(std::string(KESTO_TEST_DATA_DIR) + "/prompt_tokenizer_cases.jsonl");
  ASSERT_TRUE(file.is_open());
  tk::GemmaTokenizer gemma;
  // The framing's ids that come before the prompt's.
  const std::vector<int> head{2, 106, 1645, 108, 106, 1645, 108};
  const std::vector<int> empty = gemma.Encode("");
  ASSERT_GT(empty.size(), head.size());
  // Whatever the empty encoding has after the head is the part that follows every prompt. The
  // assert above keeps it from being empty.
  const std::vector<int> tail(empty.begin() + head.size(), empty.end());

  size_t cases = 0, wrong_ids = 0, wrong_text = 0;
  for (std::string line; std::getline(file, line);) {
    const nlohmann::json c = nlohmann::json::parse(line);
    // A "hex" entry carries the prompt as raw bytes, so that bytes which are not valid UTF-8 can
    // travel in a JSON line.
    const std::string text = c.contains("hex") ? from_hex(c["hex"]) : c["text"].get<std::string>();
    const std::vector<int> ids = c["ids"].get<std::vector<int>>();
    std::vector<int> expected = head;
    expected.insert(expected.end(), ids.begin(), ids.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    ++cases;
    // Because of short-circuiting, wrong_ids grows only on a mismatch. Every mismatch is counted,
    // but only the first five are reported.
    if (gemma.Encode(text) != expected && ++wrong_ids <= 5) ADD_FAILURE() << "ids of " << line;
    // "decoded" is given only where decoding does not give back the prompt exactly.
    const std::string decoded = c.contains("decoded") ? c["decoded"].get<std::string>() : text;
    // Only the prompt's own ids are decoded here, without the framing.
    if (gemma.Decode(ids) != decoded && ++wrong_text <= 5) ADD_FAILURE() << "text of " << line;
  }
  // Guards against a truncated or nearly empty case file that would pass vacuously.
  EXPECT_GE(cases, 2000u);
  EXPECT_EQ(wrong_ids, 0u);
  EXPECT_EQ(wrong_text, 0u);
}

// The text that Decode gives for a whole framed encoding, with the prompt in the middle.
std::string framed(const std::string& prompt) {
  return "<start_of_turn>user\n<start_of_turn>user\n" + prompt +
         "<end_of_turn><eos>\n<start_of_turn>model\n<end_of_turn><eos>\n";
}

TEST(PromptTokenizer, FramesThePromptAndDecodesBack) {
  tk::GemmaTokenizer gemma;
  const std::vector<int> empty = gemma.Encode("");
  ASSERT_GE(empty.size(), 4u);
  EXPECT_EQ(empty[0], 2);
  EXPECT_EQ(empty[1], 106);  // <start_of_turn>
  EXPECT_EQ(std::count(empty.begin(), empty.end(), 106), 3);
  EXPECT_EQ(std::count(empty.begin(), empty.end(), 107), 2);  // <end_of_turn>
  EXPECT_EQ(std::count(empty.begin(), empty.end(), 108), 5);  // line feed
  EXPECT_EQ(gemma.Decode(empty), framed(""));

  const std::vector<int> hi = gemma.Encode("hello world");
  // The framing's ids stand around the prompt's.
  const auto prompt_start = std::find(empty.begin(), empty.end(), 107) - empty.begin();
  EXPECT_TRUE(std::equal(empty.begin(), empty.begin() + prompt_start, hi.begin()));
  // The last (size - prompt_start) ids of hi must equal the framing's tail. With 20 framing ids
  // and prompt_start 7, that is hi's last 13 ids.
  EXPECT_TRUE(std::equal(empty.begin() + prompt_start, empty.end(), hi.end() - (empty.end() - empty.begin() - prompt_start)));
  EXPECT_EQ(gemma.Decode(hi), framed("hello world"));
}

TEST(TextEncoding, TensorsOfEachKind) {
  struct Case {
    tk::AVAILABLE_TOKENIZER kind;
    std::vector<int64_t> sizes;
    at::ScalarType type;
  };
  // A width of -1 leaves GEMMA's width unchecked, since it follows the prompt's length. GEMMA
  // gives int32 ids, and the other kinds give int64.
  const Case cases[] = {
      {tk::DINO, {1, 3}, at::kLong},        {tk::SD, {1, 77}, at::kLong}, {tk::SD_TWO_ROWS, {2, 77}, at::kLong},
      {tk::CLIP, {1, 77}, at::kLong},       {tk::GEMMA, {1, -1}, at::kInt},
  };
  for (const auto& c : cases) {
    const ml::KestoTensor t = encode_text("", c.kind);
    ASSERT_EQ(t.tensor.dim(), 2) << c.kind;
    EXPECT_EQ(t.tensor.size(0), c.sizes[0]) << c.kind;
    if (c.sizes[1] >= 0) {
      EXPECT_EQ(t.tensor.size(1), c.sizes[1]) << c.kind;
    }
    EXPECT_EQ(t.tensor.scalar_type(), c.type) << c.kind;
    EXPECT_TRUE(t.tensor.is_contiguous());
    EXPECT_EQ(t.get_device(), ml::CPU);
    EXPECT_EQ(t.get_order(), ml::BC);
    EXPECT_EQ(t.get_color_format(), ml::ARBITRARY_CHANNELS);
    EXPECT_EQ(t.get_value_range(), ml::UNKNOWN_VALUE_RANGE);
  }
  EXPECT_EQ(ids_of(encode_text("", tk::GEMMA))[0], 2);
  const Ids sd = ids_of(encode_text("a photo of a cat", tk::SD));
  const Ids sd2 = ids_of(encode_text("a photo of a cat", tk::SD_TWO_ROWS));
  // The first of SD_TWO_ROWS's two 77-id rows is the whole single SD row.
  EXPECT_EQ(Ids(sd2.begin(), sd2.begin() + 77), sd);
  // encode_prompt with a kind and a text gives the same ids as encode_text.
  EXPECT_EQ(ids_of(encode_prompt({tk::CLIP, "a photo of a cat"})), ids_of(encode_text("a photo of a cat", tk::CLIP)));
}

TEST(TextEncoding, ClipRowsPadWithZeroAndKeepTheEndId) {
  // A CLIP row is 49406, at most 75 text ids, 49407, then zeros up to 77. For n = 0 that is 49406,
  // 49407 and 75 zeros. For n = 200 only 75 ids are kept, with no padding left.
  auto expected = [](size_t text_ids) {
    Ids row{49406};
    const size_t kept = std::min<size_t>(text_ids, 75);
    row.insert(row.end(), kept, 278);  // "7</w>"
    row.push_back(49407);
    row.resize(77, 0);
    return row;
  };
  // Five text ids between the two end ids, padded with 70 zeros.
  Ids cat{49406, 320, 1125, 539, 320, 2368, 49407};
  cat.resize(77, 0);
  EXPECT_EQ(ids_of(encode_text("a photo of a cat", tk::CLIP)), cat);
  // Counts on both sides of the 75-id limit: at 76 and 200 the text is cut, but 49407 still closes
  // the row.
  for (size_t n : {0, 1, 74, 75, 76, 200})
    EXPECT_EQ(ids_of(encode_text(std::string(n, '7'), tk::CLIP)), expected(n)) << n;
}

TEST(TextEncoding, UnknownKindsFail) {
  // Values outside the enumeration, above and below, both throw and log one level-4 line.
  for (int kind : {5, -1}) {
    const auto f = failureOf([&] { encode_text("x", static_cast<tk::AVAILABLE_TOKENIZER>(kind)); });
    EXPECT_EQ(f.kind, "exception") << kind;
    EXPECT_EQ(leveled(f.log), Strings{"4 cannot encode this string"}) << kind;
  }
  // CLIP ids cannot be decoded: decode_tokens refuses that kind with its own level-4 line.
  const auto f = failureOf([] { decode_tokens(at::zeros({1, 3}, at::kLong), tk::CLIP); });
  EXPECT_EQ(f.kind, "exception");
  EXPECT_EQ(leveled(f.log), Strings{"4 cannot decode this string"});
}

// Any dtype and any shape is read as one row-major list, so int32, int64 and float tensors all
// decode alike.
TEST(TextEncoding, DecodeReadsAnyTensorAsOneIdList) {
  const ml::KestoTensor ids = encode_text("hello", tk::GEMMA);
  EXPECT_EQ(decode_tokens(ids.tensor, tk::GEMMA), framed("hello"));
  EXPECT_EQ(decode_tokens(ids.tensor.to(at::kLong), tk::GEMMA), framed("hello"));
  EXPECT_EQ(decode_tokens(ids.tensor.to(at::kFloat), tk::GEMMA), framed("hello"));
  at::Tensor two_rows = at::cat({ids.tensor, ids.tensor}, 0).to(at::kLong);
  // Two rows decode one after the other, with nothing between them.
  EXPECT_EQ(decode_tokens(two_rows, tk::GEMMA), framed("hello") + framed("hello"));
  // Transposed, the ids interleave, so only the length is checked: every id is still read once.
  EXPECT_EQ(decode_tokens(two_rows.t(), tk::GEMMA).size(), 2 * framed("hello").size());  // not contiguous
}

TEST(TextValueNode, ValueIsFilteredWhileTheNodeKeepsItsText) {
  const auto plain = kesto::FromTextOp::make<0>(std::string("a cat"));
  const auto banned = kesto::FromTextOp::make<0>(std::string("a nsfw cat"));
  // The expected node value is what filter_banned_words makes of the same text.
  const std::string filtered = filter_banned_words("a nsfw cat");
  const auto result = banned->evaluate_node();
  // Status 0 is what a successful evaluation is expected to report.
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.value == ml::KestoIValue(filtered));
  // The exact text is checked only when "nsfw" is the first banned word. It is cut out, leaving
  // both spaces around it.
  if (banned_words.front() == "nsfw") {
    EXPECT_EQ(filtered, "a  cat");
  }
  // Nodes built from different texts hash differently, even though a node's value is its filtered
  // text.
  EXPECT_TRUE(plain->hash() != banned->hash());
}

}  // namespace
