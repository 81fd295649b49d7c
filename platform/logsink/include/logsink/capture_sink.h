// Test helper: attaches a logger to the global logger that records every line
// (level and text) it receives, and detaches it again on destruction.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "logsink/logger.h"

namespace kesto::Logging {

// Records every line it is handed, as level number and message text, once the constructor has
// attached its logger to the global logger.
class CaptureLog {
 public:
  struct Line {
    int level;
    std::string text;
  };

  // The logger's own level is trace, so it filters nothing itself; which calls arrive still
  // depends on the global logger's level. When three loggers are attached already, addLogger
  // declines and this instance records nothing.
  CaptureLog() : sink_(std::make_shared<Sink>()), logger_(std::make_shared<spdlog::logger>("capture", sink_)) {
    logger_->set_level(spdlog::level::trace);
    logger.addLogger(logger_);
  }
  // Removal matches by pointer, so only this instance's logger is detached.
  ~CaptureLog() { logger.removeLogger(logger_); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // Returns a copy taken under the sink's mutex, so it can be read while other threads keep
  // logging.
  std::vector<Line> lines() const { return sink_->lines(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& l : sink_->lines()) out.push_back(l.text);
    return out;
  }
  bool contains(const std::string& text) const {
    for (auto& l : sink_->lines())
      if (l.text == text) return true;
    return false;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Line> lines() {
      std::lock_guard<std::mutex> lock(this->mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(this->mutex_);
      lines_.clear();
    }

   protected:
    // spdlog's base_sink calls this with its mutex held, so the push needs no lock of its own.
    // Only the raw payload is kept, without the pattern's formatting.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({static_cast<int>(msg.level), std::string(msg.payload.data(), msg.payload.size())});
    }
    // Lines live in memory only, so there is nothing to flush.
    void flush_() override {}

   private:
    std::vector<Line> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace kesto::Logging
