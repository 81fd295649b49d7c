// Locating files relative to the running program, and text conversions
// between the encodings of the host platform and the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kesto::util {

// Directory of the running executable, with its trailing "/".
std::string getPathToExe();

// Directory of the loaded engine library that holds this code (symbolic
// links resolved), without a trailing "/". std::runtime_error "dladdr failed"
// when the loader cannot name the file.
std::string library_directory();

// The user's log folder for the plug-ins, with a trailing "/".
std::string log_directory();

// "<> " followed by the last component of a path with a slash or backslash;
// a path without either unchanged.
std::string path_basename(std::string path);

// The last line of a text; empty for an empty text.
std::string last_line(std::string text);

// The last `count` parts joined by `separator`.
std::string join_last(const std::vector<std::string>& parts, size_t count, const std::string& separator);

// UTF-16 copy of exactly wcslen(text) units plus a terminating 0 unit; `out`
// holds wcslen(text) + 1 units. A character outside the Basic Multilingual
// Plane takes two units, so the text is cut to fit. A value that is no code
// point throws std::range_error before anything is written.
void wide_to_utf16(const wchar_t* text, uint16_t* out);

// strlen(text) wide characters converted with mbstowcs in the current C
// locale; characters left over by multibyte input stay 0.
std::wstring to_wide_string(const char* text);

// to_wide_string, then wide_to_utf16 up to its first 0.
void narrow_to_utf16(const char* text, uint16_t* out);

// Equal lengths and equal units up to `length`, or up to a 0 unit in both.
bool utf16_equal(const uint16_t* a, int a_length, const uint16_t* b, int b_length);

// UTF-8 of the wcslen(text) characters; std::range_error for a value that is
// no code point.
std::string wide_to_utf8(const wchar_t* text);

// The low 8 bits of each wide character, nothing converted.
std::string wide_to_narrow(const wchar_t* text);

// UTF-8 of the units before the first 0 unit; empty when they hold an
// unpaired surrogate.
std::string utf16_to_utf8(const uint16_t* text);

// The eight bytes of `value` in binary, least significant byte first, on
// standard output.
void print_bits(uint64_t value);

// Each byte as "(char) 0x??", separated by ", ".
std::string bytes_to_char_literals(const std::vector<char>& bytes);

}  // namespace kesto::util
