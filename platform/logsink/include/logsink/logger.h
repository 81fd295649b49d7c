// The logging library the engine logs through. Levels follow spdlog's
// numbering (0 trace .. 4 error, 6 off). A call below the primary logger's
// level, or any call while no logger is attached, costs one comparison and
// formats nothing; otherwise the text is formatted into a 500-byte inline
// buffer and handed to every attached logger (at most three).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace kesto::Logging {

enum Level : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5, off = 6 };

class Logger {
 public:
  static constexpr std::size_t kMaxLoggers = 3;
  static constexpr std::size_t kInlineBuffer = 500;

  // Constant-initialised, so it is usable from any static constructor.
  constexpr Logger() noexcept : level_(info), gate_(off) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Level of the primary logger; calls below it are skipped. It is kept
  // while no logger is attached. A level outside trace..off is clamped into
  // that range, with a warning line.
  int getLoggingLevel() const noexcept { return level_.load(std::memory_order_relaxed); }
  void setLoggingLevel(int level);
  // Whether a call at `level` would reach a logger: lets a caller skip work
  // that only feeds a log line.
  bool enabled(int level) const noexcept { return level >= gate_.load(std::memory_order_relaxed); }

  // Attaches a rotating-free file logger at `path` (parent folders are
  // created) as the primary logger. The version numbers open the file.
  // False, with an error line, when three loggers are attached already.
  bool InitFileLogger(const std::filesystem::path& path, int major, int minor, int patch);

  // Attaches a logger; false when three are attached already.
  bool addLogger(std::shared_ptr<spdlog::logger> logger);
  void removeLogger(const std::shared_ptr<spdlog::logger>& logger);
  void clearLoggers();

  // Hands an already formatted text to every attached logger.
  void DelegateToLogger(int level, std::string_view text);

  template <typename... Args>
  void log(int level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    write<Args...>(level, format, std::forward<Args>(args)...);
  }

  // For format strings only known at run time.
  template <typename... Args>
  void log_runtime(int level, std::string_view format, Args&&... args) {
    if (!enabled(level)) return;
    write_runtime<Args...>(level, format, std::forward<Args>(args)...);
  }

 private:
  // The formatting half of log(), kept apart so that the level check alone
  // is what a call site inlines. Formatting through an appender writes into
  // the buffer itself; a back_inserter would make fmt resize the buffer for
  // every character a formatter puts out one at a time.
  template <typename... Args>
  void write(int level, fmt::format_string<Args...> format, Args&&... args) {
    fmt::basic_memory_buffer<char, kInlineBuffer> buffer;
    fmt::format_to(fmt::appender(buffer), format, std::forward<Args>(args)...);
    DelegateToLogger(level, std::string_view(buffer.data(), buffer.size()));
  }
  template <typename... Args>
  void write_runtime(int level, std::string_view format, Args&&... args) {
    fmt::basic_memory_buffer<char, kInlineBuffer> buffer;
    fmt::format_to(fmt::appender(buffer), fmt::runtime(format), std::forward<Args>(args)...);
    DelegateToLogger(level, std::string_view(buffer.data(), buffer.size()));
  }

  // Recomputes gate_ from level_ and the attached loggers; mutex_ held.
  void update_gate_locked() noexcept;

  std::atomic<int> level_;
  // What log() compares with: `off` while no logger is attached, so that
  // nothing is formatted for nobody; level_ otherwise.
  std::atomic<int> gate_;
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<spdlog::logger>, kMaxLoggers> loggers_;
};

// The process-wide logger.
extern Logger logger;

// Every source file holds one (through this header); it ties the file's
// static initialisation to the logging library being loaded first.
class LoggerInitializer {
 public:
  LoggerInitializer() noexcept;
};

static LoggerInitializer logger_initializer_instance;

}  // namespace kesto::Logging
