// Records what the debug display hook is given, and brings back the default
// hook when it goes.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "image/full/debug_display.h"

namespace kesto::testing {

class RecordedDisplay {
 public:
  struct Shown {
    std::string title;
    int rows, cols, channels;
  };
  RecordedDisplay() {
    ml_core::setDebugDisplay([this](const std::string& title, const cv::Mat& image) {
      shown.push_back({title, image.rows, image.cols, image.channels()});
    });
  }
  ~RecordedDisplay() { ml_core::setDebugDisplay(nullptr); }
  RecordedDisplay(const RecordedDisplay&) = delete;
  RecordedDisplay& operator=(const RecordedDisplay&) = delete;

  // The titles shown, in order.
  std::vector<std::string> titles() const {
    std::vector<std::string> all;
    for (const auto& s : shown) all.push_back(s.title);
    return all;
  }

  std::vector<Shown> shown;
};

}  // namespace kesto::testing
