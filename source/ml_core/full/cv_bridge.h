// Conversion between engine tensors and OpenCV matrices. Both directions copy
// the pixels exactly once.
#pragma once

#include <ATen/core/Tensor.h>
#include <opencv2/core/mat.hpp>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// A matrix of height rows and width columns with the channels interleaved,
// owning a copy of the pixels. Needs 1, 3 or 4 channels and an element type
// OpenCV has (FLOAT_32, KESTO_BYTE, FLOAT_16, SHORT).
cv::Mat tensorToCvMat(const KestoTensor& t);

// A 1 x channels x rows x cols BCHW tensor on the CPU owning a copy of the
// matrix's pixels (also when the matrix is a view into a larger one).
KestoTensor cvMatToTensor(const cv::Mat& m, ColorFormatEnum color_format);

// Prints the matrix's width, height, channel count and value range.
void printCvMat(const cv::Mat& m);

// Address of the tensor's first element.
void* tensorToMatData(const at::Tensor& tensor);

}  // namespace kesto::ml_core
