/*
 * Writes a byte buffer to a file after making any missing parent folders, returning true on any
 * failure and false on success.
 */
#include "ml_core/binary_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "logsink/logger.h"

namespace kesto::ml_core {

bool writeBinaryFile(const std::string& path, const char* data, std::size_t length) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    // create_directories returns false both when the folders already existed and when making them
    // failed; only a set error code marks failure, so existing folders fall through to opening the
    // file.
    const bool created = std::filesystem::create_directories(parent, error);
    if (created) {
      std::fputs("Directories created successfully.\n", stdout);
      std::fflush(stdout);
    } else if (error) {
      Logging::logger.log(4, "error creating directories {}", parent.string());
      return true;
    }
  }
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    Logging::logger.log(4, "{}", "could not open file");
    return true;
  }
  file.write(data, static_cast<std::streamsize>(length));
  file.close();
  // A full disk or a lost device shows only here.
  if (!file) {
    Logging::logger.log(4, "could not write file {}", path);
    return true;
  }
  return false;
}

}  // namespace kesto::ml_core
