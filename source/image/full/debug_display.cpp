/*
 * Routes tensor images to one process-wide display hook and prints tensor figures to standard
 * output. The hook sits in a heap slot guarded by a mutex and starts as a function that only logs
 * each image's size. Plotting prints sizes, minimum and maximum, brings the tensor to BCHW and
 * sends each batch entry to showTensorImage, which builds a three-channel BGR matrix before
 * calling the hook. The skipping variant wraps each step so that a failure is logged instead of
 * thrown.
 */
#include "image/full/debug_display.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

#include <ATen/ATen.h>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "ai-schemas/basic_types.pb.h"
#include "image/full/color_conversion.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/shape_ops.h"

namespace kesto::ml_core {

namespace {

void logOnly(const std::string& title, const cv::Mat& image) {
  Logging::logger.log(Logging::info, "debug display \"{}\": {} x {} image with {} channels", title, image.cols,
                      image.rows, image.channels());
}

struct DisplaySlot {
  std::mutex mutex;
  DebugDisplay display = logOnly;
};

DisplaySlot& slot() {
  // The slot is never deleted, so it needs no place in the destruction order.
  static auto* instance = new DisplaySlot();  // used from static destructors too
  return *instance;
}

DebugDisplay currentDisplay() {
  std::lock_guard<std::mutex> lock(slot().mutex);
  // A copy of the hook is returned so it runs after the lock is released; a hook that calls
  // setDebugDisplay does not deadlock.
  return slot().display;
}

std::string typeName(const KestoTensor& t) {
  return basic_types::DataTypeMessage_Name(static_cast<basic_types::DataTypeMessage>(t.get_type()));
}

// Runs one step of a plot; with `skip_failures` a failure is logged and the
// plot goes on without that step.
template <typename Step>
void plotStep(bool skip_failures, Step&& step) {
  // Without skipping, the step's exception reaches the caller unchanged.
  if (!skip_failures) return step();
  try {
    step();
  } catch (const std::exception& failure) {
    Logging::logger.log(Logging::err, "{}", failure.what());
  }
}

void plot(const KestoTensor& tensor, const std::string& title, bool skip_failures) {
  Logging::logger.log(Logging::info, "{}", "----- tensor plot -----");
  plotStep(skip_failures, [&] { printTensorStats(tensor.tensor); });
  KestoTensor bchw;
  // The figures are already printed; a tensor with no BCHW form stops here.
  try {
    bchw = convertOrder(tensor, BCHW);
  } catch (const std::exception&) {
    Logging::logger.log(Logging::warn, "{}", "can't plot tensor, only log basic info");
    return;
  }
  using at::indexing::Slice;
  const int64_t batch = bchw.tensor.size(0);
  for (int64_t b = 0; b < batch; ++b) {
    // Slice(b, b + 1) keeps the batch dimension, so showTensorImage gets a 1 x C x H x W tensor.
    plotStep(skip_failures,
             [&] { showTensorImage(indexTensor(bchw, {Slice(b, b + 1), Slice(), Slice(), Slice()}), title); });
  }
}

}  // namespace

void setDebugDisplay(DebugDisplay display) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  // An empty std::function would throw when called, so it is swapped for the logging default.
  slot().display = display ? std::move(display) : DebugDisplay(logOnly);
}

DebugDisplay windowDebugDisplay(int wait_ms) {
  // waitKey(0) would wait without end, so the delay is held at 1 ms or more.
  const int wait = std::max(1, wait_ms);
  return [wait](const std::string& title, const cv::Mat& image) {
    cv::imshow(title, image);
    cv::waitKey(wait);
  };
}

void printTensorStats(const at::Tensor& tensor) {
  const at::Tensor copy = tensor.clone();
  std::cout << "[";
  const auto sizes = copy.sizes();
  for (size_t i = 0; i < sizes.size(); ++i) std::cout << (i ? ", " : "") << sizes[i];
  std::cout << "]" << std::endl;
  std::cout << "min: ";
  at::print(std::cout, copy.min(), 80);
  std::cout << std::endl;
  std::cout << "max: ";
  at::print(std::cout, copy.max(), 80);
  std::cout << std::endl;
}

void printMatInfo(const cv::Mat& mat) {
  std::cout << mat.cols << ", " << mat.rows << ", " << mat.channels() << std::endl;
  std::cout << mat.depth() << std::endl;
}

void showTensorImage(KestoTensor image, std::string title) {
  const int64_t channels = image.tensor.size(1);
  if (channels != 3 && channels != 1 && channels != 4) {
    Logging::logger.log(Logging::debug, "can't display {} channels", channels);
    return;
  }
  Logging::logger.log(Logging::info, "tensor type {}", typeName(image));
  KestoTensor copy = cloneTensor(image);
  // Grey and alpha-only images are repeated to three channels along dimension 1.
  if (copy.color_format == A || getNumberOfChannels(copy) == 1) copy = repeatTensor(copy, {1, 3, 1, 1});
  if (copy.color_format == BRG || copy.color_format == ARGB) copy = convertColorFormat(copy, RGB, defaultLabNorms());
  Logging::logger.log(Logging::info, "tensor type {}", typeName(copy));
  cv::Mat mat = tensorToCvMat(copy);
  // The hook takes BGR, while the matrix is built from RGB channels.
  cv::cvtColor(mat, mat, cv::COLOR_RGB2BGR);
  currentDisplay()(title, mat);
}

void plotTensor(const KestoTensor& tensor, const std::string& title) { plot(tensor, title, false); }

void plotTensorSkippingFailures(const KestoTensor& tensor, const std::string& title) { plot(tensor, title, true); }

}  // namespace kesto::ml_core
