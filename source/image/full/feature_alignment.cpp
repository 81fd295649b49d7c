/*
 * Aligns one RGB image onto another and draws keypoints, both with OpenCV's ORB. Each input goes
 * through prepare to an 8-bit interleaved matrix, and each output goes through finish back to a
 * tagged tensor in the input's element type. alignImages detects on grey copies, matches
 * descriptors by Hamming distance and keeps the closest share. It then fits a RANSAC homography,
 * warps the image and an all-white coverage mask with it, and fills whatever the warp does not
 * fully cover from the reference.
 */
#include "image/full/feature_alignment.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/progress.h"

namespace kesto::ml_core {

namespace {

cv::Ptr<cv::ORB> makeOrb(int features) {
  // Scale step 1.2 over 8 levels, edge and patch size 31, two points per BRIEF comparison (WTA_K
  // 2, which suits Hamming matching), Harris ranking and FAST threshold 20; `features` caps the
  // keypoint count.
  return cv::ORB::create(features, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
}

// An 8-bit interleaved RGB matrix of the image; float images are taken as
// 0..1 and scaled.
cv::Mat prepare(const KestoTensor& image) {
  if (image.get_type() == KESTO_BYTE) return tensorToCvMat(image);
  return tensorToCvMat(toType(image * 255.0, KESTO_BYTE));
}

// Byte inputs come back as bytes in 0..255; any other type as that type in
// 0..1.
KestoTensor finish(const cv::Mat& pixels, DataTypeEnum type) {
  KestoTensor result = cvMatToTensor(pixels, RGB);
  if (type == KESTO_BYTE) {
    result.set_value_range(ZERO_TO_255);
    return result;
  }
  result = toType(result / 255.0, type);
  result.set_value_range(ZERO_TO_ONE);
  return result;
}

}  // namespace

KestoTensor alignImages(const KestoTensor& to_warp, const KestoTensor& reference, int max_matches, int min_matches,
                        float percentage_of_matches) {
  const DataTypeEnum type = to_warp.get_type();
  const cv::Mat warp_rgb = prepare(to_warp);
  const cv::Mat ref_rgb = prepare(reference);
  cv::Mat warp_grey;
  cv::Mat ref_grey;
  cv::cvtColor(warp_rgb, warp_grey, cv::COLOR_RGB2GRAY);
  cv::cvtColor(ref_rgb, ref_grey, cv::COLOR_RGB2GRAY);

  const cv::Ptr<cv::ORB> orb = makeOrb(max_matches);
  std::vector<cv::KeyPoint> warp_points;
  std::vector<cv::KeyPoint> ref_points;
  cv::Mat warp_descriptors;
  cv::Mat ref_descriptors;
  orb->detectAndCompute(warp_grey, cv::noArray(), warp_points, warp_descriptors, false);
  orb->detectAndCompute(ref_grey, cv::noArray(), ref_points, ref_descriptors, false);

  std::vector<cv::DMatch> matches;
  try {
    const cv::Ptr<cv::DescriptorMatcher> matcher = cv::DescriptorMatcher::create("BruteForce-Hamming");
    matcher->match(warp_descriptors, ref_descriptors, matches, cv::noArray());
    // DMatch orders by distance, so the best matches come first and the kept share is the closest
    // one.
    std::sort(matches.begin(), matches.end());
  } catch (...) {
    Logging::logger.log(Logging::err, "{}", "matching failed");
    // Any failure while matching is logged and rethrown as a plain std::exception without its
    // text.
    throw std::exception();
  }
  Logging::logger.log(Logging::trace, "perc {}", percentage_of_matches);
  const int found = static_cast<int>(matches.size());
  // The product is truncated toward zero: 437 matches at 0.2 keep 87. A share above 1 is capped at
  // all matches by the next line.
  int keep = static_cast<int>(static_cast<float>(found) * percentage_of_matches);
  keep = std::min(keep, found);
  if (keep < min_matches) {
    Logging::logger.log(Logging::err, "{}", "Not enough matches detected.");
    throw MessageToUserException("Not enough matches detected.");
  }
  std::vector<cv::Point2f> source;
  std::vector<cv::Point2f> destination;
  source.reserve(static_cast<size_t>(std::max(keep, 0)));
  destination.reserve(static_cast<size_t>(std::max(keep, 0)));
  for (int i = 0; i < keep; ++i) {
    source.push_back(warp_points[static_cast<size_t>(matches[static_cast<size_t>(i)].queryIdx)].pt);
    destination.push_back(ref_points[static_cast<size_t>(matches[static_cast<size_t>(i)].trainIdx)].pt);
  }
  // RANSAC with a 3-pixel reprojection threshold, at most 2000 iterations and 0.995 confidence,
  // mapping points of the image to warp onto reference points.
  const cv::Mat homography = cv::findHomography(source, destination, cv::RANSAC, 3.0, cv::noArray(), 2000, 0.995);

  const cv::Mat coverage(ref_rgb.rows, ref_rgb.cols, CV_8UC1, cv::Scalar(255));
  cv::Mat warped;
  cv::Mat warped_coverage;
  cv::warpPerspective(warp_rgb, warped, homography, ref_rgb.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(0, 0, 0, 0));
  // The all-255 mask is warped like the image; bilinear blending at the warp's edges leaves values
  // below 255 there, so those pixels also count as uncovered.
  cv::warpPerspective(coverage, warped_coverage, homography, ref_rgb.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(0, 0, 0, 0));
  // Every pixel the warp does not cover fully takes the reference's.
  ref_rgb.copyTo(warped, warped_coverage != 255);
  return finish(warped, type);
}

KestoTensor keypointsOnImage(const KestoTensor& image, int max_matches) {
  const DataTypeEnum type = image.get_type();
  const cv::Mat pixels = prepare(image);
  // drawn starts as a header on the same pixels; the clone below gives the result its own buffer.
  cv::Mat drawn = pixels;
  const cv::Ptr<cv::ORB> orb = makeOrb(max_matches);
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors;
  orb->detectAndCompute(pixels, cv::noArray(), points, descriptors, false);
  cv::drawKeypoints(pixels, points, drawn, cv::Scalar(200, 200, 110, 0), cv::DrawMatchesFlags::DEFAULT);
  return finish(drawn.clone(), type);
}

}  // namespace kesto::ml_core
