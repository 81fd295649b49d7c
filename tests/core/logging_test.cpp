/*
 * Tests for the global Logging::logger, which all the tests share. They check that calls below the
 * level, or made with no logger attached, are skipped before their arguments are formatted. They
 * also check that out-of-range levels are clamped with a note, that at most three loggers attach,
 * that long texts arrive whole, and that a file logger at level 3 keeps only warnings and errors.
 * The Counted formatter counts how often an argument is formatted. Each CaptureLog takes one
 * logger place while it is alive, as the three-logger tests show.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "logsink/capture_sink.h"
#include "logsink/logger.h"

namespace {

// Counts how often it is formatted.
struct Counted {
  // Raised by the formatter below. It is reset before each check, so its value is the number of
  // log calls that formatted their argument.
  static inline int formatted = 0;
};

}  // namespace

// Lets Counted be a log argument. Each formatting raises the counter and writes "counted", so a
// captured text also shows that it happened.
template <>
struct fmt::formatter<Counted> {
  // Accepts no format spec and returns at the start of the spec, so only a plain "{}" fits.
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  template <typename Context>
  auto format(const Counted&, Context& context) const {
    ++Counted::formatted;
    return fmt::format_to(context.out(), "counted");
  }
};

namespace kesto::Logging {
namespace {

namespace fs = std::filesystem;

// Leaves the global logger as each test found it: level info, no loggers.
class LoggingTest : public ::testing::Test {
 protected:
  // The logger is global, so loggers or a level left by another test would change what these tests
  // see.
  void SetUp() override {
    logger.clearLoggers();
    logger.setLoggingLevel(info);
    Counted::formatted = 0;
  }
  void TearDown() override {
    logger.clearLoggers();
    logger.setLoggingLevel(info);
  }
};

TEST_F(LoggingTest, CallsBelowTheLevelAreSkippedUnformatted) {
  CaptureLog capture;
  struct Case {
    int set_level, call_level;
    bool passes;
  };
  // A call passes exactly when call_level >= set_level. For example, set 3 and call 2 is skipped
  // with nothing formatted, while set 0 and call 0 passes. Level 6 drops even a call at 4.
  const Case cases[] = {
      {3, 2, false}, {3, 3, true}, {3, 4, true}, {0, 0, true}, {4, 3, false}, {6, 4, false},
  };
  for (const auto& c : cases) {
    logger.setLoggingLevel(c.set_level);
    capture.clear();
    Counted::formatted = 0;
    // Both the fixed-format call and the runtime-format call are tried, so a passing case formats
    // twice and a skipped one never does.
    logger.log(c.call_level, "value {}", Counted{});
    logger.log_runtime(c.call_level, "runtime {}", Counted{});
    EXPECT_EQ(Counted::formatted, c.passes ? 2 : 0) << c.set_level << " " << c.call_level;
    const std::vector<std::string> expected =
        c.passes ? std::vector<std::string>{"value counted", "runtime counted"} : std::vector<std::string>{};
    EXPECT_EQ(capture.texts(), expected) << c.set_level << " " << c.call_level;
  }
}

// Nothing is formatted for nobody: without a logger every call is skipped,
// whatever the level, and the level set is kept for when one is attached.
TEST_F(LoggingTest, WithoutALoggerCallsAreSkippedUnformatted) {
  // A logger whose sink discards everything. It counts as attached, so only the formatting counter
  // shows whether a call went through.
  auto null_logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
  // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / "kesto-log-XXXXXX").string();
  const fs::path directory = mkdtemp(pattern.data());
  struct Step {
    const char* what;
    std::function<void()> change;
    bool formats;
  };
  // The steps run in order on one logger, and each expectation depends on what earlier steps left.
  // "logger removed" expects nothing formatted because the only logger is gone again.
  const Step steps[] = {
      {"none attached", [] {}, false},
      {"logger added", [&] { logger.addLogger(null_logger); }, true},
      {"logger removed", [&] { logger.removeLogger(null_logger); }, false},
      {"file logger", [&] { logger.InitFileLogger(directory / "log.txt", 1, 0, 0); }, true},
      {"loggers cleared", [] { logger.clearLoggers(); }, false},
      {"level changed while none attached", [] { logger.setLoggingLevel(trace); }, false},
      {"added again", [&] { logger.addLogger(null_logger); }, true},
  };
  logger.setLoggingLevel(trace);
  for (const auto& step : steps) {
    step.change();
    Counted::formatted = 0;
    // Logged at err and at trace: with the level at trace, both pass whenever any logger is
    // attached.
    logger.log(err, "value {}", Counted{});
    logger.log_runtime(trace, "runtime {}", Counted{});
    EXPECT_EQ(Counted::formatted, step.formats ? 2 : 0) << step.what;
    EXPECT_EQ(logger.enabled(trace), step.formats) << step.what;
    EXPECT_EQ(logger.getLoggingLevel(), trace) << step.what;
  }
  // The last step leaves null_logger attached, so it is detached before the temporary folder is
  // removed.
  logger.clearLoggers();
  fs::remove_all(directory);
}

TEST_F(LoggingTest, SetLoggingLevelIsReadBack) {
  // The order is not monotonic and includes both ends, 0 and 6, so each read-back reflects the
  // latest set and not an earlier value.
  for (int level : {0, 3, 4, 6, 2}) {
    logger.setLoggingLevel(level);
    EXPECT_EQ(logger.getLoggingLevel(), level);
  }
}

// Numbers outside the known levels never reach a sink as nameless levels.
TEST_F(LoggingTest, LevelsOutsideTheKnownRangeAreClampedAndSaidSo) {
  CaptureLog capture;
  logger.setLoggingLevel(trace);
  // 9 is above every level and 6 is a valid setting (off) but no line level, so both are logged at
  // 5 with a prefix. Below zero, -3 goes to 0.
  logger.log(9, "{}", "too high");
  logger.log(6, "{}", "off is no line level");
  // DelegateToLogger, called with a text and no arguments, clamps in the same way.
  logger.DelegateToLogger(-3, "too low");
  std::vector<std::pair<int, std::string>> got;
  for (const auto& line : capture.lines()) got.emplace_back(line.level, line.text);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{5, "(log level 9 out of range) too high"},
                                                           {5, "(log level 6 out of range) off is no line level"},
                                                           {0, "(log level -3 out of range) too low"}}));

  struct Case {
    int requested, used;
  };
  for (const Case c : {Case{7, 6}, Case{100, 6}, Case{-1, 0}}) {
    capture.clear();
    // Each case starts from info, so what the getter returns afterwards comes only from the
    // clamped request: 7 and 100 become 6, and -1 becomes 0.
    logger.setLoggingLevel(info);
    logger.setLoggingLevel(c.requested);
    EXPECT_EQ(logger.getLoggingLevel(), c.used) << c.requested;
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"logging level " + std::to_string(c.requested) +
                                                        " is outside 0..6, using " + std::to_string(c.used)});
  }
}

TEST_F(LoggingTest, FileLoggerIsRefusedWhenThreeLoggersAreAttached) {
  std::vector<std::unique_ptr<CaptureLog>> captures;
  // Three captures fill every logger place.
  for (int i = 0; i < 3; ++i) captures.push_back(std::make_unique<CaptureLog>());
  const fs::path file = fs::temp_directory_path() / "kesto-refused-file-logger" / "log.txt";
  EXPECT_FALSE(logger.InitFileLogger(file, 1, 0, 0));
  for (const auto& c : captures)
    EXPECT_EQ(c->texts(), std::vector<std::string>{"file logger " + file.string() +
                                                   " not attached: 3 loggers are attached already"});
  // All three still receive lines.
  logger.log(4, "{}", "still here");
  for (const auto& c : captures) EXPECT_TRUE(c->contains("still here"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LoggingTest, TextsLongerThanTheInlineBufferArriveWhole) {
  CaptureLog capture;
  // 499, 500 and 501 lie on either side of 500 characters, and 5000 is far past it. The "[{}]"
  // form adds text around the long argument.
  for (size_t length : {size_t{499}, size_t{500}, size_t{501}, size_t{5000}}) {
    std::string text;
    // Letters cycle a..z, so a lost or shifted chunk would show up as a mismatch, not just as a
    // shorter length.
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    capture.clear();
    logger.log(4, "{}", text);
    logger.log(4, "[{}]", text);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{text, "[" + text + "]"})) << length;
  }
}

TEST_F(LoggingTest, AtMostThreeLoggers) {
  std::vector<std::unique_ptr<CaptureLog>> captures;
  for (int i = 0; i < 3; ++i) captures.push_back(std::make_unique<CaptureLog>());
  auto fourth = std::make_shared<spdlog::logger>("fourth", std::make_shared<spdlog::sinks::null_sink_mt>());
  // Refused because the three captures hold every place.
  EXPECT_FALSE(logger.addLogger(fourth));

  logger.log(4, "{}", "to all");
  for (const auto& c : captures) EXPECT_EQ(c->texts(), std::vector<std::string>{"to all"});

  // A freed place takes a logger again.
  captures.pop_back();
  // Destroying one capture frees its place, so the fourth logger now attaches.
  EXPECT_TRUE(logger.addLogger(fourth));
  // Detached so no extra logger is left behind when the captures go away.
  logger.removeLogger(fourth);
}

TEST_F(LoggingTest, FileLoggerKeepsWarningsAndErrorsOnlyAtLevelThree) {
  std::string pattern = (fs::temp_directory_path() / "kesto-log-XXXXXX").string();
  const fs::path directory = mkdtemp(pattern.data());
  // The nested folder does not exist yet; the file logger has to create it, since the file is read
  // back below.
  const fs::path file = directory / "nested" / "worker.txt";

  logger.InitFileLogger(file, 1, 2, 3);
  // At level 3, the calls at 0, 1 and 2 are dropped before they reach the file.
  logger.setLoggingLevel(3);
  logger.log(0, "{}", "trace line");
  logger.log(1, "{}", "debug line");
  logger.log(2, "{}", "info line");
  logger.log(3, "{}", "warn line");
  logger.log(4, "{} line", "error");
  logger.clearLoggers();  // closes and flushes the file

  std::ifstream in(file);
  ASSERT_TRUE(in.is_open());
  // Reads the whole file into one string so each line can be searched for.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("warn line"), std::string::npos) << content;
  EXPECT_NE(content.find("error line"), std::string::npos) << content;
  for (const char* absent : {"trace line", "debug line", "info line"}) {
    EXPECT_EQ(content.find(absent), std::string::npos) << absent << "\n" << content;
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace kesto::Logging
