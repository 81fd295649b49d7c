// Writing a whole byte buffer to a file.
#pragma once

#include <cstddef>
#include <string>

namespace kesto::ml_core {

// Writes `length` bytes to `path` (truncating), creating missing parent
// folders first ("Directories created successfully." on standard output when
// it made any). True means failure: the folders could not be made ("error
// creating directories {}"), the file not opened ("could not open file") or
// the bytes not written in full ("could not write file {}"), each logged at
// level 4.
bool writeBinaryFile(const std::string& path, const char* data, std::size_t length);

}  // namespace kesto::ml_core
