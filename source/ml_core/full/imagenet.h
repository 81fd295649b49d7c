// Conversion between the value ranges ZERO_TO_ONE and IMAGENET: each colour
// channel shifted by its ImageNet mean and divided by its standard deviation.
// The statistics go by colour, not by position, so RGB, ARGB and BGR images
// are accepted in any order that converts to BCHW and back; the alpha plane
// of an ARGB image passes through untouched.
#pragma once

#include <ATen/core/Tensor.h>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// ZERO_TO_ONE -> IMAGENET; input's order and colour format kept.
KestoTensor toImagenetNormalization(const KestoTensor& t);
// IMAGENET -> ZERO_TO_ONE; input's order and colour format kept.
KestoTensor fromImagenetNormalization(const KestoTensor& t);

// The steps both conversions are built from.

// The image in BCHW with its channels R, G, B (alpha left out).
KestoTensor preImagenetConversion(KestoTensor image, ColorFormatEnum color_format);
// Channels 0..2 of a BCHW tensor, each normalised with its own pair
// (R, G, B order); channels from the fourth on are not in the result.
KestoTensor normalizeMeanStd(const KestoTensor& t, bool inverse, double mean_r, double mean_g, double mean_b,
                             double std_r, double std_g, double std_b);
// (c - mean) / deviation, or c * deviation + mean when `inverse`.
at::Tensor normalizeChannelMeanStd(const at::Tensor& channel, bool inverse, double mean, double deviation);
// Restores the input's channel layout (ARGB regains the input's alpha plane)
// and order.
KestoTensor postImagenetConversion(KestoTensor image, ColorFormatEnum color_format, OrderEnum order,
                                   const KestoTensor& input);

}  // namespace kesto::ml_core
