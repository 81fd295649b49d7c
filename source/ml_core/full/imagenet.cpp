#include "ml_core/full/imagenet.h"

#include <array>
#include <exception>
#include <vector>

#include <ATen/ATen.h>

#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {
namespace {

using at::indexing::Slice;
using at::indexing::TensorIndex;

// Published ImageNet statistics, R, G, B.
constexpr std::array<double, 3> kMean = {0.485, 0.456, 0.406};
constexpr std::array<double, 3> kStd = {0.229, 0.224, 0.225};

// Picks the listed channels of a BCHW tensor, in the listed order.
KestoTensor channelsOf(const KestoTensor& t, std::vector<int64_t> channels) {
  const at::Tensor picks =
      at::tensor(channels, at::TensorOptions().dtype(at::kLong)).to(t.tensor.device());
  return indexTensor(t, {Slice(), TensorIndex(picks), Slice(), Slice()});
}

[[noreturn]] void refuseFormat(const char* step, ColorFormatEnum format) {
  Logging::logger.log(Logging::err, "cannot handle {} in {} imagenet conversion", colorFormatName(format), step);
  Logging::logger.log(Logging::err, "{}", "cannot convert format");
  throw std::exception();
}

KestoTensor convert(const KestoTensor& t, bool inverse) {
  KestoTensor image = preImagenetConversion(t, t.color_format);
  KestoTensor normalized =
      normalizeMeanStd(image, inverse, kMean[0], kMean[1], kMean[2], kStd[0], kStd[1], kStd[2]);
  normalized.value_range = inverse ? ZERO_TO_ONE : IMAGENET;
  return postImagenetConversion(normalized, t.color_format, t.order, t);
}

}  // namespace

KestoTensor preImagenetConversion(KestoTensor image, ColorFormatEnum color_format) {
  image = convertOrder(image, BCHW);
  switch (color_format) {
    case RGB: return image;
    case ARGB: return channelsOf(image, {1, 2, 3});
    case BGR: return channelsOf(image, {2, 1, 0});
    default: refuseFormat("pre", color_format);
  }
}

at::Tensor normalizeChannelMeanStd(const at::Tensor& channel, bool inverse, double mean, double deviation) {
  // Integer and bool channels would be promoted to FLOAT_32 by the arithmetic
  // anyway; converting first reads SHORT bits as unsigned and lets a bool
  // image through the subtraction, which the library refuses for bools.
  const at::Tensor c = at::isFloatingType(channel.scalar_type()) || at::isComplexType(channel.scalar_type())
                           ? channel
                           : castElements(channel, FLOAT_32);
  if (inverse) return c.mul(deviation).add(mean, 1);
  return c.sub(mean, 1).div(deviation);
}

KestoTensor normalizeMeanStd(const KestoTensor& t, bool inverse, double mean_r, double mean_g, double mean_b,
                             double std_r, double std_g, double std_b) {
  // With fewer than three channels the slices below would come back empty and
  // the image would silently lose its colour channels.
  const int channels = channelsFromSizesAndOrder(t.get_sizes(), BCHW);
  if (channels < 3) {
    Logging::logger.log(Logging::err, "imagenet normalization needs 3 colour channels, the image has {}",
                        channels);
    throw std::exception();
  }
  const std::array<double, 3> means = {mean_r, mean_g, mean_b};
  const std::array<double, 3> stds = {std_r, std_g, std_b};
  std::vector<at::Tensor> parts;
  for (int64_t k = 0; k < 3; ++k) {
    const at::Tensor channel = t.tensor.index({Slice(), Slice(k, k + 1), Slice(), Slice()});
    parts.push_back(normalizeChannelMeanStd(channel, inverse, means[k], stds[k]));
  }
  KestoTensor result = t;
  result.tensor = at::cat(parts, 1);
  return result;
}

KestoTensor postImagenetConversion(KestoTensor image, ColorFormatEnum color_format, OrderEnum order,
                                   const KestoTensor& input) {
  switch (color_format) {
    case RGB: break;
    case ARGB: {
      // The alpha plane keeps its values; only its element type follows the
      // normalised channels (SHORT read as unsigned).
      const KestoTensor alpha = channelsOf(convertOrder(input, BCHW), {0});
      const at::Tensor plane = castElements(alpha.tensor, scalarTypeToDataType(image.tensor.scalar_type()));
      image.tensor = at::cat({plane, image.tensor}, 1);
      image.color_format = ARGB;
      break;
    }
    case BGR: image = channelsOf(image, {2, 1, 0}); break;
    default: refuseFormat("post", color_format);
  }
  return convertOrder(image, order);
}

KestoTensor toImagenetNormalization(const KestoTensor& t) {
  if (t.value_range != ZERO_TO_ONE) {
    Logging::logger.log(Logging::err, "{}", "err: cannot convert to imagenet format");
    throw std::exception();
  }
  return convert(t, /*inverse=*/false);
}

KestoTensor fromImagenetNormalization(const KestoTensor& t) {
  if (t.value_range != IMAGENET) {
    Logging::logger.log(Logging::err, "{}", "err: cannot convert from imagenet format");
    throw std::exception();
  }
  return convert(t, /*inverse=*/true);
}

}  // namespace kesto::ml_core
