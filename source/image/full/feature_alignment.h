// ORB feature alignment of one image onto another, and ORB keypoints drawn
// onto an image. Both take three-channel RGB images in 0..1 or as bytes.
#pragma once

#include "ml_core/full/kesto_tensor.h"

namespace kesto::ml_core {

// Warps `to_warp` onto `reference` by a RANSAC homography over the best
// share of ORB matches; what the warp leaves uncovered comes from the
// reference. Fewer kept matches than `min_matches` throw
// MessageToUserException "Not enough matches detected.". The result is BCHW
// RGB in the reference's size: in ZERO_TO_ONE with the element type of
// `to_warp`, or bytes in ZERO_TO_255 when `to_warp` is KESTO_BYTE.
KestoTensor alignImages(const KestoTensor& to_warp, const KestoTensor& reference, int max_matches, int min_matches,
                        float percentage_of_matches);

// The image with its `max_matches` ORB keypoints drawn as small circles;
// tagged as alignImages tags its result.
KestoTensor keypointsOnImage(const KestoTensor& image, int max_matches);

}  // namespace kesto::ml_core
