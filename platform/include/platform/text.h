// Unicode text conversions between the encoding forms the engine meets:
// UTF-32 (wide characters), UTF-16 (host strings) and UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesto::platform {

// UTF-32 code points to UTF-16 units (surrogate pairs outside the Basic
// Multilingual Plane). A value above 0x10FFFF or in the surrogate range is no
// code point: std::range_error.
std::u16string utf32_to_utf16(std::u32string_view text);

// UTF-16 units to UTF-8. Empty optional when the text holds an unpaired
// surrogate, which no UTF-8 text can express.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace kesto::platform
