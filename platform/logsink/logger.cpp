#include "logsink/logger.h"

#include <algorithm>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

namespace kesto::Logging {
Logger logger;

LoggerInitializer::LoggerInitializer() noexcept = default;

Logger::~Logger() = default;

void Logger::update_gate_locked() noexcept {
  bool attached = false;
  for (const auto& l : loggers_) attached = attached || l != nullptr;
  gate_.store(attached ? level_.load(std::memory_order_relaxed) : static_cast<int>(off), std::memory_order_relaxed);
}

void Logger::setLoggingLevel(int level) {
  // Levels outside trace..off name nothing; the nearest one is taken, and the
  // clamping is said in a line of its own.
  const int requested = level;
  level = std::clamp(level, static_cast<int>(trace), static_cast<int>(off));
  if (level != requested)
    log(warn, "logging level {} is outside {}..{}, using {}", requested, static_cast<int>(trace),
        static_cast<int>(off), level);
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(level, std::memory_order_relaxed);
  for (auto& l : loggers_) {
    if (l) l->set_level(static_cast<spdlog::level::level_enum>(level));
  }
  update_gate_locked();
}

bool Logger::InitFileLogger(const std::filesystem::path& path, int major, int minor, int patch) {
  bool full;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    full = loggers_.back() != nullptr;
  }
  // Making room would silently drop a logger the host attached.
  if (full) {
    log(err, "file logger {} not attached: {} loggers are attached already", path.string(), kMaxLoggers);
    return false;
  }
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string());
  auto file_logger = std::make_shared<spdlog::logger>("kesto-file", sink);
  file_logger->set_level(static_cast<spdlog::level::level_enum>(getLoggingLevel()));
  file_logger->flush_on(spdlog::level::warn);
  file_logger->info("kesto {}.{}.{}", major, minor, patch);
  std::lock_guard<std::mutex> lock(mutex_);
  if (loggers_.back()) return false;  // filled meanwhile
  // The file logger becomes the primary logger; the others move back.
  for (std::size_t i = kMaxLoggers - 1; i > 0; --i) loggers_[i] = loggers_[i - 1];
  loggers_[0] = std::move(file_logger);
  update_gate_locked();
  return true;
}

bool Logger::addLogger(std::shared_ptr<spdlog::logger> l) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& slot : loggers_) {
    if (!slot) {
      slot = std::move(l);
      update_gate_locked();
      return true;
    }
  }
  return false;
}

void Logger::removeLogger(const std::shared_ptr<spdlog::logger>& l) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& slot : loggers_) {
    if (slot == l) slot.reset();
  }
  update_gate_locked();
}

void Logger::clearLoggers() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& slot : loggers_) slot.reset();
  update_gate_locked();
}

void Logger::DelegateToLogger(int level, std::string_view text) {
  // A line's level is trace..critical; any other number would reach the
  // sinks as a level without a name. The nearest level is taken and the
  // line says which number it was given.
  if (level < trace || level > critical) {
    const int clamped = std::clamp(level, static_cast<int>(trace), static_cast<int>(critical));
    fmt::basic_memory_buffer<char, kInlineBuffer> buffer;
    fmt::format_to(fmt::appender(buffer), "(log level {} out of range) {}", level, text);
    DelegateToLogger(clamped, std::string_view(buffer.data(), buffer.size()));
    return;
  }
  std::array<std::shared_ptr<spdlog::logger>, kMaxLoggers> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targets = loggers_;
  }
  const auto spd_level = static_cast<spdlog::level::level_enum>(level);
  for (auto& l : targets) {
    if (l) l->log(spd_level, spdlog::string_view_t(text.data(), text.size()));
  }
}

}  // namespace kesto::Logging
