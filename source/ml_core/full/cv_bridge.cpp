/*
 * Copies pixels between engine tensors and OpenCV matrices: tensorToCvMat reorders to HWC, checks
 * the channel count and side lengths, then copies the contiguous CPU pixels into a fresh matrix;
 * cvMatToTensor reads a continuous matrix's bytes as HWC and reorders to BCHW.
 */
#include "ml_core/full/cv_bridge.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <limits>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>

#include "ml_core/full/range_conversion.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/type_mapping.h"

namespace kesto::ml_core {

cv::Mat tensorToCvMat(const KestoTensor& t) {
  const size_t elementBytes = t.tensor.element_size();
  const int depth = dataTypeToCvDepth(t.get_type());

  const KestoTensor hwc = convertOrder(t, HWC);
  const int64_t height = hwc.get_height();
  const int64_t width = hwc.get_width();
  const int channels = getNumberOfChannels(hwc);
  if (channels != 1 && channels != 3 && channels != 4) {
    Logging::logger.log(Logging::err, "cannot create cv mat with {} channels", channels);
    Logging::logger.log(Logging::err, "{}", "cv::Mat creation error");
    throw std::exception();
  }
  // Matrix sides are int, so a longer side would wrap in the casts below.
  constexpr int64_t maxSide = std::numeric_limits<int>::max();
  if (height > maxSide || width > maxSide) {
    Logging::logger.log(Logging::err, "{}", "cv::Mat creation error");
    throw std::exception();
  }
  Logging::logger.log(Logging::debug, "size for opencv: {}, {}, {}", width, height, channels);
  cv::Mat mat(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(depth, channels));
  Logging::logger.log(Logging::info, "{} {} {} {}", hwc.tensor.dim(), hwc.tensor.size(0), hwc.tensor.size(1),
                      hwc.tensor.size(2));

  // Contiguity puts the bytes row by row with channels interleaved, as the matrix lays them out;
  // e.g. 2 rows, 3 columns, 3 byte channels give 1*2*3*3 = 18 bytes.
  const at::Tensor pixels = toCpu(hwc).tensor.contiguous();
  const size_t bytes = elementBytes * static_cast<size_t>(height) * static_cast<size_t>(width) *
                       static_cast<size_t>(channels);
  // An image with a zero side has nothing to copy.
  if (bytes != 0) std::memcpy(mat.data, tensorToMatData(pixels), bytes);
  // `mat` owns its pixels already; a clone would copy them a second time.
  return mat;
}

KestoTensor cvMatToTensor(const cv::Mat& m, ColorFormatEnum color_format) {
  const DataTypeEnum type = cvDepthToDataType(m.type());
  // A 480x640 three-channel matrix gives the HWC sizes {480, 640, 3}.
  std::vector<int64_t> sizes = {m.rows, m.cols, m.channels()};
  // A view into a larger matrix has gaps between its rows; only a continuous
  // block can be read as rows x cols x channels.
  const cv::Mat block = m.isContinuous() ? m : m.clone();
  // The range tag follows the element type: bytes are read as 0..255, any other type as 0..1.
  KestoTensor hwc(block.data, std::move(sizes), HWC, CPU, type, color_format,
                  type == KESTO_BYTE ? ZERO_TO_255 : ZERO_TO_ONE);
  return convertOrder(hwc, BCHW);
}

void printCvMat(const cv::Mat& m) {
  double minValue = 0;
  double maxValue = 0;
  // reshape(1) views all channels as one, so minMaxLoc covers every value.
  cv::minMaxLoc(m.reshape(1), &minValue, &maxValue);
  std::cout << "w h c: " << m.cols << " " << m.rows << " " << m.channels() << "\n";
  std::cout << "min val: " << minValue << "\n";
  std::cout << "max val: " << maxValue << "\n";
}

void* tensorToMatData(const at::Tensor& tensor) { return tensor.data_ptr(); }

}  // namespace kesto::ml_core
