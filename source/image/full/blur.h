// Gaussian weights and the filters built on them: the separable blur of an
// image, the smoothing of a two-channel sequence along its first dimension
// and the motion blur that splats each pixel along its own vector.
#pragma once

#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include "ml_core/full/kesto_tensor.h"

namespace kesto::ml_core {

// `size` weights (one for size < 1 when odd, two when even) with the
// outermost taps at +-3 sigma, each exp(-x^2 / (2 sigma)^2), normalised to
// sum 1. An even size has its centre weight twice. Sizes above
// kLargestFilterSize are refused (std::invalid_argument).
std::vector<double> gaussianKernel1D(int size, double sigma);

// The sigma that goes with a kernel size: ((k - 1) * 0.5 - 1) * 0.3 + 0.8,
// in single precision.
float sigmaForKernelSize(int k);

// 2 * (k / 2) + 1 weights exp(-x^2 / (2 sigma^2)) for x = -k/2 .. k/2,
// normalised, of the given element type on the given device.
at::Tensor gaussianKernelTensor(int k, c10::Device device, c10::ScalarType type, float sigma);

// Separable Gaussian blur of a four-dimensional channel-first image with an
// odd kernel size k and sigmaForKernelSize(k); edges are replicated, every
// channel is filtered by itself, sizes and tags are kept. CPU float and
// double images take a row filter on the cores; everything else takes
// gaussianBlurByConvolution, whose values the row filter matches within
// float rounding.
KestoTensor gaussianBlur(const KestoTensor& image, int k);

// The blur as two grouped convolutions of the replicate-padded image.
KestoTensor gaussianBlurByConvolution(const KestoTensor& image, int k);

// Smooths a [T, N, 2] sequence along T with gaussianKernel1D(width, 1.0),
// zero padding, output length T. The result is tagged CHW.
KestoTensor smooth1D2Channels(const KestoTensor& sequence, int width);

// Motion blur: every pixel of a [1, C, H, W] image is added, weighted by
// |v| * count_fac + 1, at `samples` positions along its own vector v of a
// [1, 2, H, W] field (x shift, then y shift, in pixels), from p - v to
// p + v; positions are rounded and clamped to the image. Pixels that
// receive nothing keep their value. The field is first blurred with a
// kernel of filter_percentage of its height when that is 2 or more. The
// result is FLOAT_32 in BCHW with the image's colour format and value
// range; `upres` has no effect.
KestoTensor vectorBlurForward(const KestoTensor& image, const KestoTensor& vectors, int samples, int upres,
                              double count_fac, double filter_percentage);

}  // namespace kesto::ml_core
