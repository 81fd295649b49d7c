/*
 * Checks the payload scrambler end to end. A container, as the size check and the hand-built
 * container below show, is 16 bytes of magic numbers, a 4-byte masked header length, the masked
 * header, then a masked body of padding, payload and padding; take_apart unmasks one for
 * inspection. The tests round-trip many lengths and threads, pin the keystream and magic-number
 * rules, and feed damaged or wrongly keyed containers to the reader, which must refuse quickly,
 * log a known message and leave the buffer as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logsink/capture_sink.h"
#include "models/payload_scrambler.h"
#include "scrambled_parts.h"

namespace kesto::ml_core {
namespace {

using Logging::CaptureLog;

// Two 32-byte keys; the 31- and 33-byte keys used below are refused with a log line.
const std::string kKey = "0123456789abcdefghijklmnopqrstuv";
const std::string kOtherKey = "vutsrqponmlkjihgfedcba9876543210";

// Key words for the low-level masking calls, used only with keys the converter accepts.
KeyWords words_of(const std::string& key) { return key_words_from_text(key).value(); }

std::vector<char> pattern(std::size_t length) {
  std::vector<char> data(length);
  // Seeding with the length gives each length its own repeatable bytes, so a failing case
  // reproduces.
  std::mt19937 generator(static_cast<uint32_t>(length));
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

using Parts = testing::ScrambledParts;
using testing::take_apart;

TEST(PayloadScrambler, RoundTripsEveryLength) {
  // Lengths around 8, the keystream word size, and around 256, plus one above 3 MiB; 0 checks an
  // empty payload.
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 255, 256, 257, 3 * 1024 * 1024 + 5};
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::vector<char> plain = pattern(length);
    std::vector<char> data = plain;
    ASSERT_TRUE(obfuscate_payload(data, kKey));

    const Parts parts = take_apart(data, kKey);
    // Padding of 1..317 bytes appears on both sides of the payload.
    const uint32_t padding = parts.header.before_after_add();
    EXPECT_EQ(parts.header.payload_size(), length);
    EXPECT_GE(padding, 1u);
    EXPECT_LE(padding, 317u);
    // 20 is the 16 magic-number bytes plus the 4-byte length field; a 7-byte payload with a
    // 30-byte header and padding 5 would take 20 + 30 + 10 + 7 = 67 bytes.
    EXPECT_EQ(data.size(), 20 + parts.header_length + 2 * padding + length);
    EXPECT_EQ(parts.header.user_flag(), 0);
    // After unmasking, both pads must hold only printable ASCII, 33 to 126, and the payload sits
    // unchanged between them.
    const std::vector<char> pads[] = {{parts.body.begin(), parts.body.begin() + padding},
                                      {parts.body.end() - padding, parts.body.end()}};
    for (const auto& pad : pads)
      EXPECT_TRUE(std::all_of(pad.begin(), pad.end(), [](char c) { return c >= 33 && c <= 126; }));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), parts.body.begin() + padding));

    std::vector<char> again = plain;
    ASSERT_TRUE(obfuscate_payload(again, kKey));
    // Fresh random magic numbers and padding make a second container of the same input differ.
    EXPECT_NE(again, data);

    ASSERT_TRUE(deobfuscate_payload(data, kKey));
    EXPECT_EQ(data, plain);
  }
}

TEST(PayloadScrambler, WriterEmitsOnlyWhatTheReaderAccepts) {
  // Across many draws of magic numbers, paddings and header rotations.
  for (int i = 0; i < 3000; ++i) {
    // Many short payloads, so many random draws of the writer meet the reader.
    std::vector<char> data = pattern(static_cast<std::size_t>(i % 40));
    const std::vector<char> plain = data;
    ASSERT_TRUE(obfuscate_payload(data, kKey)) << i;
    ASSERT_TRUE(deobfuscate_payload(data, kKey)) << i;
    ASSERT_EQ(data, plain) << i;
  }
  // Every generated set must pass the reader's check, over 100000 seeds.
  for (uint32_t seed = 0; seed < 100000; ++seed) {
    const MagicNumbers numbers = generate_magic_numbers(seed * 7919u);
    ASSERT_TRUE(check_magic_numbers({numbers.begin(), numbers.end()})) << seed;
  }
}

TEST(PayloadScrambler, ThreadsScrambleAtOnce) {
  std::vector<std::thread> threads;
  // Each thread counts only into its own slot, so the counters need no lock.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 200; ++i) {
        std::vector<char> data = pattern(static_cast<std::size_t>(t * 100 + i));
        const std::vector<char> plain = data;
        if (obfuscate_payload(data, kKey) && deobfuscate_payload(data, kKey) && data == plain) ++ok[t];
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, std::vector<int>(4, 200));
}

TEST(PayloadScrambler, KeystreamAndTailBytes) {
  const KeyWords key = words_of(kKey);
  // Zeros show the keystream itself: word 0 of every block of 32 uses S0,
  // which never changes; words 1..31 of block b use S after b + 1 re-mixes.
  std::vector<char> zeros(34 * 8 + 5, 0);
  xor_key_stream(zeros.data(), zeros.size(), key);
  auto word = [&](int w) {
    uint64_t v;
    std::memcpy(&v, zeros.data() + 8 * w, 8);
    return v;
  };
  // The expected starting state takes the first and third key words complemented and the second as
  // is.
  const uint64_t s0 = ~key[0], s1 = key[1], s2 = ~key[2];
  EXPECT_EQ(word(0), s0);
  EXPECT_EQ(word(1), s1 + s0);
  EXPECT_EQ(word(2), s2 + (s1 + s0));
  EXPECT_EQ(word(32), s0);
  // Word 33 is word 1 of block 1, after two re-mixes that each add S0 to S1, hence s1 + 2·s0.
  EXPECT_EQ(word(33), s1 + 2 * s0);
  // The last length mod 8 bytes take the raw key bytes K0, K1, ...
  EXPECT_EQ(std::string(zeros.end() - 5, zeros.end()), kKey.substr(0, 5));
  // A 4-byte range is tail bytes only.
  char four[4] = {0, 0, 0, 0};
  xor_key_stream(four, 4, key);
  EXPECT_EQ(std::string(four, 4), kKey.substr(0, 4));
  // Its own inverse.
  xor_key_stream(zeros.data(), zeros.size(), key);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](char c) { return c == 0; }));
}

TEST(PayloadScrambler, MagicNumberCheck) {
  const uint32_t d0 = kMagicDivisors[0], d1 = kMagicDivisors[1], d2 = kMagicDivisors[2], d3 = kMagicDivisors[3];
  struct Case {
    const char* what;
    std::vector<uint32_t> numbers;
    bool ok;
  };
  // A valid set holds exactly four non-zero numbers, each a multiple of a different divisor; the
  // first case lists them out of table order, so position does not matter.
  const Case cases[] = {
      {"one multiple of each", {3 * d2, d0, 5 * d3, 7 * d1}, true},
      {"three numbers", {d0, d1, d2}, false},
      {"five numbers", {d0, d1, d2, d3, d0}, false},
      {"a zero", {d0, d1, 0, d3}, false},
      {"no divisor", {d0, d1, d2, d3 + 1}, false},
      {"one divisor twice", {d0, 2 * d0, d2, d3}, false},
      // d0 * d1 takes d0 (table order), and 2 * d0 finds none left: the
      // match is greedy and never revisited.
      {"greedy", {d0 * d1, 2 * d0, d2, d3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_magic_numbers(c.numbers), c.ok) << c.what;

  const MagicNumbers numbers = generate_magic_numbers(12345);
  EXPECT_EQ(numbers, generate_magic_numbers(12345));
  std::vector<uint32_t> used;
  for (uint32_t n : numbers)
    for (uint32_t d : kMagicDivisors)
      if (n % d == 0) used.push_back(d);
  std::sort(used.begin(), used.end());
  // Each divisor divides exactly one generated number. Comparing the sorted list with the table as
  // it stands holds only while the table is ascending.
  EXPECT_EQ(used, std::vector<uint32_t>(kMagicDivisors.begin(), kMagicDivisors.end()));
}

TEST(PayloadScrambler, HeaderSearchFindsAnyRotation) {
  PayloadHeaderMessage header;
  make_payload_header(header);
  header.set_payload_size(1000);
  header.set_before_after_add(300);
  const std::vector<char> plain = serialize_payload_header(header).value();
  // Every rotation must still parse into some header, since the writer stores the header rotated.
  for (std::size_t r = 0; r < plain.size(); ++r) {
    std::vector<char> rotated = plain;
    std::rotate(rotated.begin(), rotated.begin() + r, rotated.end());
    const auto found = find_payload_header(rotated);
    ASSERT_TRUE(found) << r;
    // A rotation that cuts a record may parse first into another header; the
    // writer never stores such a rotation.
    if (found->SerializeAsString() != header.SerializeAsString()) continue;
    EXPECT_EQ(found->payload_size(), 1000u);
  }
  CaptureLog log;
  EXPECT_FALSE(find_payload_header({}));
  // Empty input and input one byte over the header limit both fail, each logging one could not
  // load.
  EXPECT_FALSE(find_payload_header(std::vector<char>(kMaxPayloadHeaderLength + 1, 0x08)));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"could not load", "could not load"}));
}

TEST(PayloadScrambler, PaddingBytes) {
  EXPECT_TRUE(random_padding(0).empty());
  const auto padding = random_padding(5000);
  ASSERT_EQ(padding.size(), 5000u);
  // 5000 draws over the 94 printable values reach both ends with near certainty.
  EXPECT_EQ(*std::min_element(padding.begin(), padding.end()), 33);
  EXPECT_EQ(*std::max_element(padding.begin(), padding.end()), 126);
}

// A container made by hand, so that each stated size can be set at will.
std::vector<char> container(const std::string& key, int32_t length_field, const PayloadHeaderMessage& header,
                            std::size_t body_length) {
  // Lays out bytes as the size check above counts them, each piece masked on its own from the
  // start of the keystream.
  std::vector<char> out(16);
  const MagicNumbers lead = generate_magic_numbers(1);
  std::memcpy(out.data(), lead.data(), 16);
  char length[4];
  std::memcpy(length, &length_field, 4);
  // The length field is in host byte order and, at 4 bytes, masked by tail bytes only.
  xor_key_stream(length, 4, words_of(key));
  out.insert(out.end(), length, length + 4);
  // The header's keystream starts again at offset 0, not where the length field's ended.
  std::vector<char> bytes = serialize_payload_header(header).value();
  xor_key_stream(bytes.data(), bytes.size(), words_of(key));
  out.insert(out.end(), bytes.begin(), bytes.end());
  // A body that unmasks to printable bytes, as padding is.
  std::vector<char> body(body_length, 'x');
  // Masked 'x' bytes unmask to printable text, so any part of the body taken as padding passes the
  // padding check.
  xor_key_stream(body.data(), body.size(), words_of(key));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(PayloadScrambler, DamagedInputFailsAndLeavesTheBufferAlone) {
  // A wrong key that leaves the header readable shows in the padding; with
  // a padding of a few bytes that proof is weak, so take a long one.
  const std::vector<char> good = testing::scrambled_with_padding(pattern(1000), kKey, 64);
  ASSERT_FALSE(good.empty());
  // h, the true header length of the good container, places the cuts and predicts the messages.
  const int h = take_apart(good, kKey).header_length;
  const uint32_t padding_of_good = take_apart(good, kKey).header.before_after_add();

  PayloadHeaderMessage header;
  make_payload_header(header);
  header.set_payload_size(100);
  header.set_before_after_add(10);
  const int true_length = static_cast<int>(header.ByteSizeLong());
  PayloadHeaderMessage huge_payload = header;
  huge_payload.set_payload_size(uint64_t{1} << 62);
  PayloadHeaderMessage huge_padding = header;
  huge_padding.set_before_after_add(0xFFFFFFFFu);
  const int huge_length = static_cast<int>(huge_payload.ByteSizeLong());
  const int padding_length = static_cast<int>(huge_padding.ByteSizeLong());

  // Flipped bits, so the byte differs whatever it held.
  auto with_lead = [&](std::vector<char> v, std::size_t at, char c) {
    v[at] = static_cast<char>(v[at] ^ c);
    return v;
  };
  // Header bytes that unmask to zeros: no rotation parses.
  std::vector<char> zeroed_header = good;
  std::fill(zeroed_header.begin() + 20, zeroed_header.begin() + 20 + h, 0);
  xor_key_stream(zeroed_header.data() + 20, h, words_of(kKey));
  // Keeps the first n bytes of the good container.
  auto cut = [&](std::size_t n) { return std::vector<char>(good.begin(), good.begin() + n); };
  // Four magic numbers followed by a length field, nothing else: a length
  // from a wrong key or damage, refused before any parse.
  auto length_only = [&](int32_t h_field, std::size_t body) { return container(kKey, h_field, header, body); };

  struct Case {
    const char* what;
    std::vector<char> data;
    std::string key;
    std::vector<std::string> log;
  };
  // The header asks for 100 payload bytes plus 10 of padding on each side, 120 in all, so a body
  // of 119 is refused while 120 below decodes to 100 bytes. 20 + (−19) is 1, inside the buffer,
  // yet −19 is still refused. The stated sizes of 2^62 bytes and padding 2^32 − 1 must fail the
  // size check.
  const Case cases[] = {
      {"wrong key", good, kOtherKey, {}},
      // Same first 24 bytes: the header may come out readable, the body not.
      {"key differing in its last word", good, kKey.substr(0, 24) + "ABCDEFGH", {}},
      {"short key", good, kKey.substr(0, 31), {"converting key of wrong size"}},
      {"long key", good, kKey + "x", {"converting key of wrong size"}},
      {"empty", {}, kKey, {"cannot deobfuscate"}},
      {"shorter than the magic numbers", cut(15), kKey, {"cannot deobfuscate"}},
      {"magic numbers damaged", with_lead(good, 3, 0x55), kKey, {"cannot deobfuscate"}},
      {"no length field", cut(18), kKey, {"container of 18 bytes is too short"}},
      {"cut in the header", cut(20 + h / 2), kKey, {fmt::format("header length {} does not fit the container", h)}},
      {"cut after the header", cut(20 + h), kKey, {fmt::format("header length {} does not fit the container", h)}},
      {"cut in the body", cut(good.size() - 1), kKey, {fmt::format("payload of 1000 bytes with padding {} does not fit the container", padding_of_good)}},
      {"header zeroed", zeroed_header, kKey, {"could not load", "could not create header"}},
      {"negative header length", length_only(-5, 400), kKey, {"header length -5 does not fit the container"}},
      {"header length -19", length_only(-19, 400), kKey, {"header length -19 does not fit the container"}},
      {"header length zero", length_only(0, 400), kKey, {"could not load", "could not create header"}},
      {"header length beyond the limit", length_only(kMaxPayloadHeaderLength + 1, 4096), kKey,
       {"header length 129 does not fit the container"}},
      {"header length of a megabyte", length_only(1 << 20, (1 << 20) + 100), kKey,
       {"header length 1048576 does not fit the container"}},
      {"header length INT32_MAX", length_only(INT32_MAX, 100), kKey,
       {"header length 2147483647 does not fit the container"}},
      {"payload beyond the buffer", container(kKey, huge_length, huge_payload, 200), kKey,
       {"payload of 4611686018427387904 bytes with padding 10 does not fit the container"}},
      {"padding beyond the buffer", container(kKey, padding_length, huge_padding, 200), kKey,
       {"payload of 100 bytes with padding 4294967295 does not fit the container"}},
      {"sizes one byte beyond the buffer", container(kKey, true_length, header, 119), kKey,
       {"payload of 100 bytes with padding 10 does not fit the container"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureLog log;
    std::vector<char> data = c.data;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(deobfuscate_payload(data, c.key));
    // The two-second limit catches a refusal that first loops or allocates by a huge stated size.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A failed call leaves the buffer exactly as given.
    EXPECT_EQ(data, c.data);
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
      if (line.level >= 3) errors.push_back(line.text);
    // With a wrong 32-byte key the refusal depends on how the garbled bytes read, so any known
    // message passes; every other case must log exactly its listed errors.
    if (c.key.size() == 32 && c.key != kKey) {
      // Garbled length, header or body: refused quietly, by the header
      // search or by the padding.
      for (const auto& e : errors)
        EXPECT_TRUE(e == "could not load" || e == "could not create header" || e == "payload padding is not intact" ||
                    e.find("does not fit the container") != std::string::npos)
            << e;
    } else {
      EXPECT_EQ(errors, c.log);
    }
  }
  // The sizes exactly filling the buffer decode.
  std::vector<char> exact = container(kKey, true_length, header, 120);
  EXPECT_TRUE(deobfuscate_payload(exact, kKey));
  EXPECT_EQ(exact.size(), 100u);
}

TEST(PayloadScrambler, KeysAndExtraBytes) {
  CaptureLog log;
  std::vector<char> data = pattern(64);
  const std::vector<char> plain = data;
  // A 31-byte key is refused before the data is touched.
  EXPECT_FALSE(obfuscate_payload(data, kKey.substr(0, 31)));
  EXPECT_EQ(data, plain);
  EXPECT_TRUE(log.contains("converting key of wrong size"));
  // Bytes appended after a container are dropped.
  ASSERT_TRUE(obfuscate_payload(data, kKey));
  // Bytes after the body are not read, and the result keeps only the payload.
  data.insert(data.end(), {'a', 'b', 'c'});
  ASSERT_TRUE(deobfuscate_payload(data, kKey));
  EXPECT_EQ(data, plain);
  // The key never reaches the log.
  for (const auto& text : log.texts()) EXPECT_EQ(text.find(kKey.substr(0, 8)), std::string::npos) << text;
  // The lambda's own scrambling call runs before contains() looks, so the expected line exists
  // even when earlier containers had other header lengths.
  EXPECT_TRUE(log.contains("header encode len " + std::to_string(take_apart([&] {
                                                                     std::vector<char> d = plain;
                                                                     obfuscate_payload(d, kKey);
                                                                     return d;
                                                                   }(),
                                                                   kKey)
                                                           .header_length)));
}

}  // namespace
}  // namespace kesto::ml_core
