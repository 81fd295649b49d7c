// What the engine needs of the operating system, behind one small interface.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kesto::platform {

// File name suffix of shared libraries on this platform.
inline constexpr const char* kSharedLibrarySuffix = ".so";

// Full path of the running executable; empty when it cannot be read.
std::string executable_path();

// The user's home directory: $HOME, else the user database; empty if neither.
std::string home_directory();

// Path of the loaded module (library or executable) that contains `address`,
// resolved through symbolic links where possible. Throws std::runtime_error
// "dladdr failed" when the module cannot be found.
std::string module_path_of(const void* address);

// CPU time that process `pid` (all its threads) has used so far, user and
// system together; nothing when it cannot be read (no such process).
std::optional<std::chrono::nanoseconds> process_cpu_time(int pid);

}  // namespace kesto::platform
