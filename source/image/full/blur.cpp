/*
 * Builds Gaussian weights and applies them in three filters. gaussianKernelTensor with
 * sigmaForKernelSize feeds both forms of the image blur. gaussianBlur runs an OpenCV row filter
 * over strips of each channel plane on the CPU and hands every image it does not cover to
 * gaussianBlurByConvolution. gaussianKernel1D gives host-side weights, which smooth1D2Channels
 * turns into a grouped 1-D convolution. vectorBlurForward blurs its vector field with
 * gaussianBlur, then splats each pixel along its vector with scatter-adds and takes the weighted
 * mean.
 */
#include "image/full/blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/filter_sizes.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/type_mapping.h"

namespace kesto::ml_core {

std::vector<double> gaussianKernel1D(int size, double sigma) {
  // Only the upper end is bounded. Small, zero and negative sizes fall through to the one- or
  // two-weight cases below.
  if (size > kLargestFilterSize) {
    Logging::logger.log(Logging::err, "a kernel of {} taps is longer than {}", size, kLargestFilterSize);
    throw std::invalid_argument("kernel size " + std::to_string(size) + " is larger than " +
                                std::to_string(kLargestFilterSize));
  }
  // In 64 bits: the even rule subtracts 2 from the smallest sizes too.
  const int64_t b = (size % 2 != 0) ? int64_t{size} - 1 : int64_t{size} - 2;
  // n is the number of taps on each side of the centre. Size 5 gives b = 4, n = 2, and size 6 also
  // gives n = 2 plus a doubled centre.
  const int64_t n = b / 2;
  const double d = (sigma + sigma) * (sigma + sigma);
  const double f = 1.0 / std::sqrt(sigma * sigma * 6.28318530718);
  std::vector<double> weights;
  const auto tap = [&](int k) {
    // The outermost tap (k = n) lands at x = 3 sigma. The loops only run with n >= 1, so this
    // never divides by zero.
    const double x = k * (3.0 * sigma / n);
    return std::exp(-(x * x) / d) * f;
  };
  if (b >= 2) {
    for (int k = n; k >= 1; --k) weights.push_back(tap(k));
  }
  const double centre = std::exp(-0.0 / d) * f;
  weights.push_back(centre);
  if (size % 2 == 0) weights.push_back(centre);
  if (b >= 2) {
    for (int k = 1; k <= n; ++k) weights.push_back(tap(k));
  }
  // f is common to every weight and cancels here. For example, size 5 with sigma 1 has taps at x =
  // 1.5 and 3 with raw weights 0.570 and 0.105 around a centre of 1. Their sum is 2.350, giving
  // 0.045, 0.242, 0.425, 0.242, 0.045.
  double sum = 0.0;
  for (double w : weights) sum += w;
  for (double& w : weights) w /= sum;
  return weights;
}

float sigmaForKernelSize(int k) {
  // For example, k = 5 gives (2 - 1) * 0.3 + 0.8 = 1.1, k = 3 gives 0.8 and k = 1 gives 0.5.
  const float half_span = static_cast<float>(k - 1) * 0.5f - 1.0f;
  return half_span * 0.3f + 0.8f;
}

at::Tensor gaussianKernelTensor(int k, c10::Device device, c10::ScalarType type, float sigma) {
  // arange runs -k/2 .. k/2 inclusive, so an even k yields k + 1 weights (k = 4 gives five).
  const int h = k / 2;
  const at::Tensor x = at::arange(-h, h + 1, 1, at::TensorOptions().dtype(type).device(device));
  // s is 2 sigma^2. For k = 5 and sigma 1.1, s = 2.42 and the raw weights are 0.191, 0.662, 1,
  // 0.662, 0.191, divided below by their sum 2.706.
  const float s = (sigma + sigma) * sigma;
  const at::Tensor w = at::exp(-at::pow(x, 2) / static_cast<double>(s));
  return w / w.sum();
}

KestoTensor gaussianBlurByConvolution(const KestoTensor& image, int k) {
  const int64_t channels = getNumberOfChannels(image);
  const at::Tensor& t = image.tensor;
  const at::Tensor kernel = gaussianKernelTensor(k, t.device(), t.scalar_type(), sigmaForKernelSize(k));
  // One copy of the weights per channel, with groups = channels, convolves each channel only with
  // itself. expand needs exactly k weights, which holds for odd k.
  const at::Tensor horizontal = kernel.view({1, 1, 1, -1}).expand({channels, 1, 1, k});
  const at::Tensor vertical = kernel.view({1, 1, -1, 1}).expand({channels, 1, k, 1});
  const int64_t p = k / 2;
  // Edge-copy padding of k / 2 on every side lets the unpadded stride-1 convolutions return the
  // original size, since H + 2p - k + 1 = H for odd k.
  const at::Tensor padded = at::replication_pad2d(t, {p, p, p, p});
  const std::vector<int64_t> one = {1};
  const std::vector<int64_t> none = {0, 0};
  const at::Tensor rows = at::conv2d(padded, horizontal, c10::nullopt, one, at::IntArrayRef(none), one, channels);
  const at::Tensor blurred = at::conv2d(rows, vertical, c10::nullopt, one, at::IntArrayRef(none), one, channels);
  return KestoTensor(blurred, image.order, image.color_format, image.value_range);
}

namespace {

// Whether the row filter below computes what the convolution form does: a
// CPU float or double image laid out channel-first (the convolution reads
// the channels from the second-last-but-one dimension) whose gradient is
// not being recorded.
bool rowFilterApplies(const KestoTensor& image, int64_t channels, int k) {
  // The convolution form refuses kernel sizes whose weights it cannot
  // expand; so does the blur.
  if (k < 1 || k % 2 == 0) return false;
  const at::Tensor& t = image.tensor;
  if (!t.defined() || !t.device().is_cpu()) return false;
  if (t.scalar_type() != at::kFloat && t.scalar_type() != at::kDouble) return false;
  // The row filter writes raw memory that autograd does not record, so a tensor whose gradient is
  // wanted takes the convolution form.
  if (t.requires_grad() && at::GradMode::is_enabled()) return false;
  if (t.dim() != 3 && t.dim() != 4) return false;
  // An empty tensor is turned away because the plane count below divides by rows * cols. The int
  // limit below is there because cv::Mat takes int sizes.
  if (t.size(-3) != channels || t.numel() == 0) return false;
  const int64_t limit = std::numeric_limits<int>::max();
  return t.size(-1) < limit && t.size(-2) < limit;
}

}  // namespace

KestoTensor gaussianBlur(const KestoTensor& image, int k) {
  const int64_t channels = getNumberOfChannels(image);
  if (!rowFilterApplies(image, channels, k)) return gaussianBlurByConvolution(image, k);
  // OpenCV's separable filter over each channel plane: rows first, then
  // columns, with the border replicated - the convolution form's values
  // without its padded copy and per-tap passes. The planes are cut into
  // strips run on the tensor library's threads; a strip is a view into its
  // plane, so the filter reads its neighbours' rows and replicates only at
  // the plane's own edges.
  const at::Tensor source = image.tensor.contiguous();
  const bool single = source.scalar_type() == at::kFloat;
  const int cv_type = single ? CV_32F : CV_64F;
  // The weights use the image's element type so the Mat can wrap them as CV_32F or CV_64F. That
  // Mat constructor does not copy, so `weights` must outlive `kernel`.
  const at::Tensor weights = gaussianKernelTensor(k, source.device(), source.scalar_type(), sigmaForKernelSize(k))
                                 .contiguous();
  const int taps = static_cast<int>(weights.numel());
  const cv::Mat kernel(1, taps, cv_type, weights.data_ptr());
  at::Tensor output = at::empty_like(source, at::MemoryFormat::Contiguous);
  const int rows = static_cast<int>(source.size(-2));
  const int cols = static_cast<int>(source.size(-1));
  // planes is every leading dimension multiplied out, for example batch times channels.
  const int64_t planes = source.numel() / (static_cast<int64_t>(rows) * cols);
  const int64_t threads = std::max<int64_t>(1, at::get_num_threads());
  // A few strips per thread, none so thin that its k - 1 extra rows matter.
  const int64_t strips = std::clamp<int64_t>((4 * threads + planes - 1) / planes, 1, std::max(1, rows / 64));
  const int64_t strip_rows = (rows + strips - 1) / strips;
  const size_t element = source.element_size();
  char* const in = static_cast<char*>(source.data_ptr());
  char* const out = static_cast<char*>(output.data_ptr());
  const size_t plane_bytes = static_cast<size_t>(rows) * cols * element;
  // Tasks are numbered plane-major: task / strips is the plane and task % strips the strip within
  // it.
  at::parallel_for(0, planes * strips, 1, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      const int64_t plane = task / strips;
      const int first = static_cast<int>((task % strips) * strip_rows);
      const int last = static_cast<int>(std::min<int64_t>(rows, first + strip_rows));
      // Rounding strip_rows up can leave a trailing strip that starts at or past the last row, and
      // it has nothing to write.
      if (first >= last) continue;
      const cv::Mat from(rows, cols, cv_type, in + plane * plane_bytes);
      cv::Mat to(rows, cols, cv_type, out + plane * plane_bytes);
      cv::Mat strip = to.rowRange(first, last);
      // `from` wraps the whole plane, so the strip's neighbouring rows are read. `strip` already
      // has the destination size and type, so OpenCV writes into output's memory instead of
      // allocating. One kernel serves rows and columns, and anchor (-1, -1) centres it.
      cv::sepFilter2D(from.rowRange(first, last), strip, cv_type, kernel, kernel, cv::Point(-1, -1), 0.0,
                      cv::BORDER_REPLICATE);
    }
  });
  return KestoTensor(output, image.order, image.color_format, image.value_range);
}

KestoTensor smooth1D2Channels(const KestoTensor& sequence, int width) {
  // The permute turns [T, N, 2] into [N, 2, T], so conv1d runs along T with N as batch and the two
  // values as channels.
  const at::Tensor steps_last = sequence.tensor.permute({1, 2, 0});
  const std::vector<double> weights = gaussianKernel1D(width, 1.0);
  // The weights take the sequence's element type (known to the engine) and
  // device.
  const DataTypeEnum type = scalarTypeToDataType(sequence.tensor.scalar_type());
  // repeat makes a [2, 1, width] kernel, one copy per channel, and groups = 2 keeps the channels
  // apart.
  const at::Tensor kernel = at::tensor(at::ArrayRef<double>(weights), at::kDouble)
                                .to(toTorchDevice(fromTorchDeviceType(sequence.tensor.device().type())),
                                    toTorchScalarType(type))
                                .set_requires_grad(false)
                                .repeat({2, 1, 1});
  const at::Tensor smoothed = at::conv1d(steps_last, kernel, c10::nullopt, at::IntArrayRef{1},
                                            c10::string_view("same"), at::IntArrayRef{1}, 2);
  return KestoTensor(smoothed.permute({2, 0, 1}), CHW, sequence.color_format, sequence.value_range);
}

KestoTensor vectorBlurForward(const KestoTensor& image, const KestoTensor& vectors, int samples, int /*upres*/,
                              double count_fac, double filter_percentage) {
  const int64_t channels = image.tensor.size(1);
  const int64_t height = image.tensor.size(2);
  const int64_t width = image.tensor.size(3);
  KestoTensor field = toDevice(vectors, fromTorchDeviceType(image.tensor.device().type()));
  // For example, a 480-row field with filter_percentage 0.05 gives k = 24 and is blurred with 24 |
  // 1 = 25. An odd k stays as it is, and a k below 2 leaves the field unblurred.
  const int k = static_cast<int>(static_cast<double>(field.get_height()) * filter_percentage);
  if (k >= 2) field = gaussianBlur(field, k | 1);

  const at::Tensor v = field.tensor.clone();
  const at::Tensor source = image.tensor.to(at::kFloat);
  const auto options = source.options().dtype(at::kFloat);
  at::Tensor accumulated = at::zeros({1, channels, height, width}, options);
  at::Tensor weight_sum = at::zeros({1, height, width}, options);

  const auto int_options = source.options().dtype(at::kLong);
  const at::Tensor columns = at::arange(width, int_options).view({1, width}).expand({height, width});
  const at::Tensor rows = at::arange(height, int_options).view({height, 1}).expand({height, width});
  // grid holds each pixel's own (x, y) in the field's channel order, so grid + t * v0 is the pixel
  // moved along its vector. Only the field's first batch, v[0], is used.
  const at::Tensor grid = at::stack({columns, rows}).to(at::kFloat);

  const at::Tensor v0 = v[0];
  // For example, a vector (3, 4) with count_fac 0.5 has length 5 and weight 3.5, while a zero
  // vector weighs 1.
  const at::Tensor weight = at::norm(v0, 2, {0}, false) * count_fac + 1.0;
  const int32_t pixels = static_cast<int32_t>(height * width);
  if (samples > 0) {
    // m is at least 2 so i / (m - 1) never divides by zero. samples = 1 gives only t = -1 (p - v),
    // and samples = 3 gives t = -1, 0, 1.
    const int m = std::max(samples, 2);
    const at::Tensor weighted = (source * weight).view({1, channels, pixels});
    const at::Tensor flat_weight = weight.reshape({1, pixels});
    for (int i = 0; i < samples; ++i) {
      const float t = (static_cast<float>(i) / static_cast<float>(m - 1)) * 2.0f - 1.0f;
      const at::Tensor target = at::round(grid + static_cast<double>(t) * v0).to(at::kInt);
      const at::Tensor x = at::clamp(target[0], 0, width - 1);
      const at::Tensor y = at::clamp(target[1], 0, height - 1);
      // Clamping keeps every flat index y * width + x inside 0 .. H*W - 1. Pixels landing on one
      // target add up, and weight_sum adds their weights the same way.
      const at::Tensor flat = (y * width + x).to(at::kLong).flatten();
      accumulated.view({1, channels, pixels})
          .scatter_add_(2, flat.view({1, 1, pixels}).expand({1, channels, pixels}), weighted);
      weight_sum.view({1, pixels}).scatter_add_(1, flat.view({1, pixels}), flat_weight);
    }
  }
  const at::Tensor sums = weight_sum.unsqueeze(1);
  // Where nothing landed, the sum is 0. clamp_min keeps the division finite and hit = 0 keeps the
  // source value there, so samples = 0 returns the image as float.
  const at::Tensor mean = accumulated / at::clamp_min(sums, 1.0);
  const at::Tensor hit = (sums > 0).to(at::kFloat);
  const at::Tensor output = hit * mean + (1 - hit) * source;
  // The values keep the image's scale, so they keep its value range.
  return KestoTensor(output, BCHW, image.color_format, image.value_range);
}

}  // namespace kesto::ml_core
