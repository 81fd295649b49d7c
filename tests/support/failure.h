// Test helper: runs a call that should fail and records how it failed (the
// exception's exact kind and text) and what it logged on the way.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "logsink/capture_sink.h"

namespace kesto::testing {

struct Failure {
  // "invalid_argument", "out_of_range", "runtime_error", "range_error",
  // "exception" (a bare std::exception), "other" or "none" (nothing thrown).
  std::string kind;
  std::string what;
  std::vector<Logging::CaptureLog::Line> log;
};

template <typename Call>
Failure failureOf(Call&& call) {
  Logging::CaptureLog capture;
  Failure f;
  try {
    call();
    f.kind = "none";
  } catch (const std::invalid_argument& e) {
    f.kind = "invalid_argument";
    f.what = e.what();
  } catch (const std::out_of_range& e) {
    f.kind = "out_of_range";
    f.what = e.what();
  } catch (const std::range_error& e) {
    f.kind = "range_error";
    f.what = e.what();
  } catch (const std::runtime_error& e) {
    f.kind = "runtime_error";
    f.what = e.what();
  } catch (const std::exception& e) {
    f.kind = typeid(e) == typeid(std::exception) ? "exception" : "other";
    f.what = e.what();
  }
  f.log = capture.lines();
  return f;
}

// The texts of the logged lines, each prefixed by its level ("4 text").
inline std::vector<std::string> leveled(const std::vector<Logging::CaptureLog::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(std::to_string(l.level) + " " + l.text);
  return out;
}

}  // namespace kesto::testing

namespace kesto::testing {

// One line that tells what a call did: its shown result, or the kind of its
// failure with the exception text (not for a bare std::exception), followed
// by every logged line as " / <level> <text>". Tables of cases compare it.
template <typename Call>
std::string outcome(Call&& call) {
  std::string shown;
  const Failure f = failureOf([&] { shown = call(); });
  std::string s = f.kind == "none" ? shown : f.kind;
  if (f.kind != "none" && f.kind != "exception") s += ": " + f.what;
  for (const auto& l : f.log) s += " / " + std::to_string(l.level) + " " + l.text;
  return s;
}

}  // namespace kesto::testing
