/*
 * Answers the engine's questions about the system on Linux: the executable through the
 * /proc/self/exe link, the home directory from $HOME or the user database, a module's file through
 * dladdr and realpath, and a process's CPU time from /proc/<pid>/stat.
 */
#include "platform/os.h"

#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kesto::platform {

std::string executable_path() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    // readlink writes no terminating zero and cuts a long path short without error; a result
    // filling the whole buffer may be cut, so the buffer doubles and the read is repeated.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string home_directory() {
  if (const char* home = getenv("HOME"); home && *home) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // A 16384-byte buffer too small for the entry makes the call fail, and the result is then empty.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return {};
}

std::string module_path_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
    throw std::runtime_error("dladdr failed");
  std::string path = info.dli_fname;
  // On failure the name dladdr gave is kept.
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    path = resolved;
    free(resolved);
  }
  return path;
}

std::optional<std::chrono::nanoseconds> process_cpu_time(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // The "e" mode opens the file close-on-exec.
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return std::nullopt;
  char line[1024];
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (!read) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: the
  // fields that follow start after the last ')'. utime and stime are fields
  // 14 and 15, the 12th and 13th after the name.
  const char* rest = std::strrchr(line, ')');
  if (!rest) return std::nullopt;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // Skips state, five signed fields and five unsigned ones, then reads utime and stime in clock
  // ticks.
  if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
    return std::nullopt;
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // With 100 ticks a second each tick is 10,000,000 ns, so 250 ticks give 2.5 s.
  return std::chrono::nanoseconds((user + system) * (1'000'000'000ULL / static_cast<unsigned long long>(ticks)));
}

}  // namespace kesto::platform
