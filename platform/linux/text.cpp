/*
 * Converts between Unicode forms: UTF-32 to UTF-16 checks each code point and splits those above
 * U+FFFF into surrogate pairs, and UTF-16 to UTF-8 joins each pair back into one code point, which
 * appendUtf8 writes as one to four bytes.
 */
#include "platform/text.h"

#include <stdexcept>

namespace kesto::platform {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Takes a valid code point; the byte count follows its size, so U+00E9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string utf32_to_utf16(std::u32string_view text) {
  std::u16string out;
  // One unit per code point; text with surrogate pairs grows past this.
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp > kLastCodePoint || isHighSurrogate(cp) || isLowSurrogate(cp))
      throw std::range_error("invalid code point");
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 gives v = 0xF600, a high unit of 0xD83D (0xD800 + 0x3D) and a low unit of 0xDE00
      // (0xDC00 + 0x200).
      const char32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    // A low surrogate met here has no high one before it.
    if (isLowSurrogate(unit)) return std::nullopt;
    if (!isHighSurrogate(unit)) {
      appendUtf8(out, unit);
      continue;
    }
    if (i + 1 == text.size() || !isLowSurrogate(text[i + 1])) return std::nullopt;
    const char32_t low = text[++i];
    // The reverse of the split: 0xD83D then 0xDE00 gives back U+1F600.
    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  }
  return out;
}

}  // namespace kesto::platform
