/*
 * Finds the folders of the running executable, of the library that holds this code and of the
 * plug-ins' logs, shortens paths and texts for messages, and converts text between wide, narrow,
 * UTF-16 and UTF-8 forms. Wide text reaches UTF-16 and UTF-8 only through checked_utf16, which
 * logs a refused code point and rethrows it, so both conversions fail the same way. The UTF-16
 * writers fill caller buffers of wcslen + 1 units. The last two helpers print a value's bits or
 * format bytes as char literals.
 */
#include "ml_core/path_utils.h"

#include <algorithm>
#include <codecvt>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "logsink/logger.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kesto::util {

std::string getPathToExe() {
  const std::string path = platform::executable_path();
  // For "/a/b/app" the last slash is at index 4, so the result is "/a/b/"; a path without '/'
  // comes back whole.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(0, slash + 1);
}

std::string library_directory() {
  // The address of a function of this library names the library's file.
  const std::string path = platform::module_path_of(reinterpret_cast<const void*>(&library_directory));
  const auto slash = path.rfind('/');
  // Without a slash the library counts as lying in the current directory; unlike getPathToExe, no
  // trailing slash is kept.
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

std::string log_directory() { return platform::home_directory() + "/Library/Logs/kesto-plugins/"; }

std::string path_basename(std::string path) {
  // Line by line (lines end at '\n' or '\r'), the part up to and including
  // the line's last separator becomes "<> ". A plain scan: a regular
  // expression recurses per character and overflows small thread stacks.
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  // The loop runs while start <= size, so an empty text, or one ending in a line break, still gets
  // a last empty pass and reaches the break below.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("\n\r", start), path.size());
    std::size_t keep = start;
    for (std::size_t i = start; i < end; ++i)
      if (path[i] == '/' || path[i] == '\\') keep = i + 1;
    // For "a/b\nc" the first line keeps only "b" behind "<> ", and the second has no separator,
    // giving "<> b\nc".
    if (keep != start) out += "<> ";
    out.append(path, keep, end - keep);
    if (end == path.size()) break;
    // The break character itself is copied, so the line structure of the text is kept.
    out += path[end];
    start = end + 1;
  }
  return out;
}

std::string last_line(std::string text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  // getline drops each '\n', and a final newline yields no extra empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return join_last(lines, 1, "; ");
}

std::string join_last(const std::vector<std::string>& parts, size_t count, const std::string& separator) {
  // A count above the number of parts takes all of them; parts {a, b, c} with count 2 and "; "
  // give "b; c".
  const size_t taken = std::min(count, parts.size());
  std::string joined;
  for (size_t i = parts.size() - taken; i < parts.size(); ++i) {
    if (i != parts.size() - taken) joined += separator;
    joined += parts[i];
  }
  return joined;
}

namespace {
std::u16string checked_utf16(const wchar_t* text) {
  // Each wchar_t is taken as one code point, which only holds when wide characters are 32 bits
  // wide.
  static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide characters are UTF-32 here");
  const size_t n = std::wcslen(text);
  std::u32string code_points(n, U'\0');
  for (size_t i = 0; i < n; ++i) code_points[i] = static_cast<char32_t>(text[i]);
  try {
    return platform::utf32_to_utf16(code_points);
  } catch (const std::range_error&) {
    // The refusal is logged at level 4, then the same range_error is rethrown to the caller.
    Logging::logger.log(4, "{}", "wide text holds an invalid code point");
    throw;
  }
}
}  // namespace

void wide_to_utf16(const wchar_t* text, uint16_t* out) {
  const size_t n = std::wcslen(text);
  const std::u16string units = checked_utf16(text);
  // Every code point takes at least one unit, so there are at least n.
  for (size_t i = 0; i < n; ++i) out[i] = units[i];
  // The terminator goes at index n, so `out` must hold n + 1 units.
  out[n] = 0;
}

std::wstring to_wide_string(const char* text) {
  const size_t n = std::strlen(text);
  std::wstring wide(n, L'\0');
  std::mbstowcs(&wide[0], text, n);
  return wide;
}

void narrow_to_utf16(const char* text, uint16_t* out) { wide_to_utf16(to_wide_string(text).c_str(), out); }

bool utf16_equal(const uint16_t* a, int a_length, const uint16_t* b, int b_length) {
  if (a_length != b_length) return false;
  for (int i = 0; i < a_length; ++i) {
    if (a[i] != b[i]) return false;
    // A 0 unit equal in both ends the match early: with lengths 5, "ab\0xy" and "ab\0zz" compare
    // equal.
    if (a[i] == 0) return true;
  }
  return true;
}

std::string wide_to_utf8(const wchar_t* text) {
  // Through UTF-16, so that surrogates and values above 0x10FFFF are refused
  // exactly as wide_to_utf16 refuses them.
  return platform::utf16_to_utf8(checked_utf16(text)).value();
}

std::string wide_to_narrow(const wchar_t* text) {
  const size_t n = std::wcslen(text);
  std::string narrow(n, '\0');
  // No conversion is done: 0x20AC keeps only its low byte 0xAC.
  for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
  return narrow;
}

std::string utf16_to_utf8(const uint16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  std::u16string units(length, u'\0');
  for (size_t i = 0; i < length; ++i) units[i] = static_cast<char16_t>(text[i]);
  // Text the platform refuses becomes an empty string instead of an exception.
  return platform::utf16_to_utf8(units).value_or(std::string());
}

void print_bits(uint64_t value) {
  for (int byte = 0; byte < 8; ++byte) {
    // Byte 0 is the least significant one, and within each byte bit 7 prints first, so 1 prints
    // "00000001" then seven "00000000" groups.
    const auto bits = static_cast<unsigned>((value >> (8 * byte)) & 0xFF);
    for (int bit = 7; bit >= 0; --bit) std::cout << ((bits >> bit) & 1 ? '1' : '0');
    std::cout << ' ';
  }
  std::cout << std::endl;
}

std::string bytes_to_char_literals(const std::vector<char>& bytes) {
  std::ostringstream out;
  out << std::hex << std::setfill('0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out << ", ";
    // Going through unsigned char stops sign extension, so a byte 0xFF prints "ff"; setw is
    // reapplied per byte because the width resets after each output. For {0x0A, 0xFF} the result
    // is "(char) 0x0a, (char) 0xff".
    out << "(char) 0x" << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  }
  return out.str();
}

}  // namespace kesto::util
