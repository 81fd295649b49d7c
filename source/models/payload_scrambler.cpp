#include "models/payload_scrambler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "logsink/logger.h"
#include "ml_core/numeric.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the scrambled layout is read with little-endian loads"
#endif

namespace kesto::ml_core {
namespace {

// The lead is the four plain 32-bit magic numbers; the prefix adds the 4-byte masked header length
// after them.
constexpr std::size_t kLeadLength = 16;
constexpr std::size_t kPrefixLength = 20;

// Only the low 32 bits of the microsecond clock, used as a seed; calls within the same microsecond
// give the same seed.
uint32_t now_micros_low() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store32(char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::vector<uint32_t> as_vector(const MagicNumbers& m) { return {m.begin(), m.end()}; }

// A set the reader accepts; with the fixed divisors the first draw always
// is, the redraw only guards the writer against a divisor table that
// changes.
std::optional<MagicNumbers> accepted_magic_numbers() {
  const uint32_t seed = now_micros_low();
  for (uint32_t attempt = 0; attempt < 64; ++attempt) {
    MagicNumbers numbers = generate_magic_numbers(seed + attempt);
    if (check_magic_numbers(as_vector(numbers))) return numbers;
  }
  return std::nullopt;
}

// Two headers count as the same when their serialised bytes are equal.
bool same_header(const PayloadHeaderMessage& a, const PayloadHeaderMessage& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

}  // namespace

// Each group of 8 bytes of the text becomes one word in host order, which the build check above
// forces to be little-endian.
std::optional<KeyWords> key_words_from_text(const std::string& key) {
  if (key.size() != 32) {
    Logging::logger.log(4, "converting key of wrong size");
    return std::nullopt;
  }
  KeyWords words;
  for (int j = 0; j < 4; ++j) std::memcpy(&words[j], key.data() + 8 * j, 8);
  return words;
}

KeyStream make_key_stream(const KeyWords& key) {
  KeyStream stream;
  // Even slots hold a key word's complement and odd slots the word itself, with slot i using word
  // i % 4: slot 0 is ~key[0], slot 1 is key[1] and slot 4 is ~key[0] again.
  for (int i = 0; i < 32; ++i) stream[i] = (i % 2) ? key[i % 4] : ~key[i % 4];
  return stream;
}

void xor_key_stream(char* bytes, std::size_t length, const KeyWords& key) {
  KeyStream s = make_key_stream(key);
  // Only whole 8-byte words take the stream: 13 bytes mask one word plus a 5-byte tail. Each call
  // restarts the stream, so the same call on the same span undoes itself.
  const std::size_t words = length / 8;
  for (std::size_t w = 0; w < words; ++w) {
    uint64_t v;
    std::memcpy(&v, bytes + 8 * w, 8);
    v ^= s[w % 32];
    std::memcpy(bytes + 8 * w, &v, 8);
    // Right after words 0, 32, 64 and so on, every slot from 1 up gains the already updated slot
    // before it (mod 2^64), while slot 0 never changes. Because the update follows word 0, words 1
    // to 31 already use the updated stream.
    if (w % 32 == 0)
      for (int k = 1; k < 32; ++k) s[k] += s[k - 1];
  }
  // The tail uses the raw key bytes K0..K6, which are the bytes of KW0.
  for (std::size_t j = 0; j < length % 8; ++j) bytes[8 * words + j] ^= static_cast<char>(key[0] >> (8 * j));
}

// Three swaps shuffle the divisors with a seeded Mersenne Twister, and each number becomes its
// divisor times a draw from 1 to INT32_MAX / d - 2. A divisor of 7, for instance, gives m =
// 306783376 and numbers up to 2147483632.
MagicNumbers generate_magic_numbers(uint32_t seed) {
  std::array<uint32_t, 4> divisors = kMagicDivisors;
  std::mt19937 generator(seed);
  for (int k = 0; k < 3; ++k) {
    std::uniform_int_distribution<int> pick(0, 3 - k);
    std::swap(divisors[k], divisors[k + pick(generator)]);
  }
  MagicNumbers numbers;
  for (int k = 0; k < 4; ++k) {
    const int32_t d = static_cast<int32_t>(divisors[k]);
    const int32_t m = INT32_MAX / d - 2;
    const uint32_t r = generator();
    numbers[k] = static_cast<uint32_t>(d) * (r % static_cast<uint32_t>(m) + 1);
  }
  return numbers;
}

// Each number must be a nonzero multiple of a divisor not already used by an earlier number, and a
// matched divisor is removed from the pool, so the order of the four does not matter.
bool check_magic_numbers(const std::vector<uint32_t>& numbers) {
  if (numbers.size() != 4) return false;
  std::vector<uint32_t> remaining(kMagicDivisors.begin(), kMagicDivisors.end());
  for (uint32_t number : numbers) {
    if (number == 0) return false;
    auto it = std::find_if(remaining.begin(), remaining.end(), [&](uint32_t d) { return number % d == 0; });
    if (it == remaining.end()) return false;
    remaining.erase(it);
  }
  return true;
}

void make_payload_header(PayloadHeaderMessage& header) {
  header.Clear();
  // Generation cannot fail with the fixed divisors (see accepted_magic_numbers).
  const MagicNumbers numbers = accepted_magic_numbers().value_or(generate_magic_numbers(now_micros_low()));
  auto* magic = header.mutable_magic_numbers();
  magic->set_magic_number_0(numbers[0]);
  magic->set_magic_number_1(numbers[1]);
  magic->set_magic_number_2(numbers[2]);
  magic->set_magic_number_3(numbers[3]);
}

std::optional<std::vector<char>> serialize_payload_header(const PayloadHeaderMessage& header) {
  std::vector<char> bytes(header.ByteSizeLong());
  if (!header.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  return bytes;
}

// The bytes are taken by value, so rotating them leaves the caller's copy as it was.
std::optional<PayloadHeaderMessage> find_payload_header(std::vector<char> header_bytes) {
  // Bounded: a longer "header" would cost one parse per byte of its length.
  if (!header_bytes.empty() && header_bytes.size() <= static_cast<std::size_t>(kMaxPayloadHeaderLength)) {
    // Rotates one byte left per attempt, starting from the stored order. The first rotation that
    // parses with four valid magic numbers wins, so there are at most as many parses as the header
    // has bytes.
    for (std::size_t attempt = 0; attempt < header_bytes.size(); ++attempt) {
      PayloadHeaderMessage header;
      if (header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size()))) {
        const auto& m = header.magic_numbers();
        if (check_magic_numbers({m.magic_number_0(), m.magic_number_1(), m.magic_number_2(), m.magic_number_3()}))
          return header;
      }
      std::rotate(header_bytes.begin(), header_bytes.begin() + 1, header_bytes.end());
    }
  }
  Logging::logger.log(3, "could not load");
  return std::nullopt;
}

// Only bytes from 33 to 126 (printable, no space); unpack_payload treats any other byte in the
// padding as a wrong key.
std::vector<char> random_padding(int count) {
  if (count <= 0) return {};
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> byte(33, 126);
  std::vector<char> padding(static_cast<std::size_t>(count));
  for (char& c : padding) c = static_cast<char>(byte(generator));
  return padding;
}

bool encode_payload(std::vector<char>& data, const KeyWords& key) {
  // The lead numbers are drawn separately from the header's own magic numbers.
  const auto leading = accepted_magic_numbers();
  if (!leading) return false;
  PayloadHeaderMessage header;
  make_payload_header(header);
  // From 1 to 317: the first argument is no lower bound.
  const int padding = random_int_time_seeded(10, 317);
  header.set_payload_size(data.size());
  header.set_before_after_add(static_cast<uint32_t>(padding));
  header.set_user_flag(0);
  header.set_placeholder_0(0);

  const std::size_t header_length = header.ByteSizeLong();
  if (header_length == 0 || header_length > static_cast<std::size_t>(kMaxPayloadHeaderLength)) return false;
  Logging::logger.log(2, "header encode len {}", header_length);
  char length_field[4];
  store32(length_field, static_cast<uint32_t>(header_length));
  // Four bytes are less than one word, so only the tail rule applies: they are XORed with the low
  // four bytes of key[0].
  xor_key_stream(length_field, 4, key);

  const auto plain_header = serialize_payload_header(header);
  if (!plain_header) return false;
  // The reader tries rotations from the stored one on and takes the first
  // that parses with valid magic numbers. A rotation that cuts a record may
  // parse into another header; keep only a rotation the reader resolves to
  // this header (no rotation at all always does).
  const int h = static_cast<int>(header_length);
  const int first = random_int_time_seeded(1, h);
  std::vector<char> stored;
  for (int step = 0; step < h; ++step) {
    // Rotations run from first up to h and then wrap round to 1. With h = 5 and first = 3 the
    // order is 3, 4, 5, 1, 2, and 5 % 5 is no rotation at all, so the loop always breaks.
    const int rotation = (first - 1 + step) % h + 1;
    stored = *plain_header;
    std::rotate(stored.begin(), stored.begin() + rotation % h, stored.end());
    const auto found = find_payload_header(stored);
    if (found && same_header(*found, header)) break;
  }
  // The header, the length field and the body are masked as separate spans, each from the stream's
  // start, and the reader must unmask them the same way.
  xor_key_stream(stored.data(), stored.size(), key);

  const std::vector<char> before = random_padding(padding);
  const std::vector<char> after = random_padding(padding);
  std::vector<char> out;
  out.reserve(kPrefixLength + header_length + 2 * before.size() + data.size());
  out.resize(kLeadLength);
  // The lead numbers are stored unmasked, so has_container_magic can spot a container without the
  // key.
  for (int k = 0; k < 4; ++k) store32(out.data() + 4 * k, (*leading)[k]);
  out.insert(out.end(), length_field, length_field + 4);
  out.insert(out.end(), stored.begin(), stored.end());
  const std::size_t body = out.size();
  out.insert(out.end(), before.begin(), before.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), after.begin(), after.end());
  // The body span starts at the leading padding and runs to the end of the buffer.
  xor_key_stream(out.data() + body, out.size() - body, key);
  data.swap(out);
  return true;
}

bool has_container_magic(const std::vector<char>& data) {
  if (data.size() < kLeadLength) return false;
  std::vector<uint32_t> leading(4);
  for (int k = 0; k < 4; ++k) leading[k] = load32(data.data() + 4 * k);
  return check_magic_numbers(leading);
}

bool decode_payload(std::vector<char>& data, const KeyWords& key) {
  if (data.size() < kLeadLength) {
    Logging::logger.log(4, "cannot deobfuscate");
    return false;
  }
  std::vector<uint32_t> leading(4);
  for (int k = 0; k < 4; ++k) leading[k] = load32(data.data() + 4 * k);
  if (!check_magic_numbers(leading)) {
    Logging::logger.log(4, "cannot deobfuscate");
    return false;
  }
  return unpack_payload(data, key);
}

bool unpack_payload(std::vector<char>& data, const KeyWords& key) {
  const uint64_t length = data.size();
  if (length < kPrefixLength) {
    Logging::logger.log(4, "container of {} bytes is too short", length);
    return false;
  }
  char length_field[4];
  std::memcpy(length_field, data.data() + kLeadLength, 4);
  xor_key_stream(length_field, 4, key);
  // Read as signed, so the garbage from a wrong key is often negative and refused.
  const int32_t h = static_cast<int32_t>(load32(length_field));
  // A negative or over-long length, or one the buffer cannot hold, is a
  // wrong key or a damaged buffer.
  if (h < 0 || h > kMaxPayloadHeaderLength || static_cast<uint64_t>(h) + kPrefixLength >= length) {
    Logging::logger.log(4, "header length {} does not fit the container", h);
    return false;
  }

  std::vector<char> header_bytes(data.begin() + kPrefixLength, data.begin() + kPrefixLength + h);
  xor_key_stream(header_bytes.data(), header_bytes.size(), key);
  const auto header = find_payload_header(std::move(header_bytes));
  if (!header) {
    Logging::logger.log(4, "could not create header");
    return false;
  }
  const uint64_t payload = header->payload_size();
  const uint64_t padding = header->before_after_add();
  const uint64_t start = kPrefixLength + static_cast<uint64_t>(h);
  // payload <= length keeps the sum far from overflowing.
  if (payload > length || start + 2 * padding + payload > length) {
    Logging::logger.log(4, "payload of {} bytes with padding {} does not fit the container", payload, padding);
    return false;
  }
  // Fits in size_t, since the check above kept it no larger than the buffer length.
  const std::size_t run = static_cast<std::size_t>(2 * padding + payload);
  char* body = data.data() + start;
  xor_key_stream(body, run, key);
  // Every writer pads with printable bytes. A key that differs from the right
  // one only in its last words can leave the header readable and the body
  // garbled; the padding shows it.
  auto printable = [](const char* p, std::size_t n) {
    return std::all_of(p, p + n, [](char c) { return c >= 33 && c <= 126; });
  };
  // With zero padding nothing is checked here, and the header checks are the only guard.
  if (!printable(body, padding) || !printable(body + run - padding, padding)) {
    // XOR again to restore the masked body, so on this failure the buffer is left exactly as it
    // came in.
    xor_key_stream(body, run, key);
    Logging::logger.log(4, "payload padding is not intact");
    return false;
  }
  Logging::logger.log(0, "before padding erase: {}", run);
  // memmove because the payload and the front of the buffer overlap.
  std::memmove(data.data(), data.data() + start + padding, static_cast<std::size_t>(payload));
  data.resize(static_cast<std::size_t>(payload));
  Logging::logger.log(0, "final data size: {}", data.size());
  return true;
}

bool obfuscate_payload(std::vector<char>& data, const std::string& key) {
  const auto words = key_words_from_text(key);
  return words && encode_payload(data, *words);
}

// Fails on a key that is not 32 bytes, a missing lead, a bad header or damaged padding; only the
// padding failure runs after the body is unmasked.
bool deobfuscate_payload(std::vector<char>& data, const std::string& key) {
  const auto words = key_words_from_text(key);
  return words && decode_payload(data, *words);
}

}  // namespace kesto::ml_core
