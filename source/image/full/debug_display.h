// Developer aids: a tensor's figures on standard output and its images on a
// display hook. The default hook only logs what it would show and returns at
// once, so servers and the worker never open a window or wait for a key.
#pragma once

#include <functional>
#include <string>

#include <ATen/core/Tensor.h>
#include <opencv2/core/mat.hpp>

#include "ml_core/full/kesto_tensor.h"

namespace kesto::ml_core {

// Shows one image (8-bit or float BGR matrix) under a title. Must return.
using DebugDisplay = std::function<void(const std::string& title, const cv::Mat& image)>;

// Installs the hook every later display goes through; an empty one brings
// back the default (a level-2 log line per image). Process-wide.
void setDebugDisplay(DebugDisplay display);

// A hook for hosts with a screen: an OpenCV window per title, waiting at most
// `wait_ms` milliseconds (at least 1) for a key after each image.
DebugDisplay windowDebugDisplay(int wait_ms);

// Prints sizes, minimum and maximum, then shows each batch entry of the
// tensor (brought to BCHW) under `title`. A tensor that cannot be brought to
// BCHW gets only the figures.
void plotTensor(const KestoTensor& tensor, const std::string& title);
// As plotTensor, for callers whose run must not fail over a picture: a
// failure while the figures are printed or an image is converted or shown is
// logged at level 4 with its text, and that image is skipped.
void plotTensorSkippingFailures(const KestoTensor& tensor, const std::string& title);
// One 1 x C x H x W image: 1, 3 or 4 channels, one-channel images as grey.
void showTensorImage(KestoTensor image, std::string title);
void printTensorStats(const at::Tensor& tensor);
void printMatInfo(const cv::Mat& mat);

}  // namespace kesto::ml_core
