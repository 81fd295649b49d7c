/*
 * Geometry helpers on tagged tensors. jitter pads an image by a fixed total spread split between
 * its two sides, and dejitter crops a window of matching size back out. removeBorderPoints keeps
 * point pairs that lie inside a border, and triangulatePoints runs a qhull Delaunay triangulation.
 * Each check here refuses through refuse, which logs and throws std::invalid_argument.
 */
#include "image/full/geometry.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>
#include <libqhullcpp/Qhull.h>
#include <libqhullcpp/QhullFacet.h>
#include <libqhullcpp/QhullFacetList.h>
#include <libqhullcpp/QhullPoint.h>
#include <libqhullcpp/QhullVertex.h>
#include <libqhullcpp/QhullVertexSet.h>

#include "image/full/geometry_qhull.h"
#include "image/full/resize.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/shape_ops.h"
#include "ml_core/full/type_mapping.h"

namespace kesto::ml_core {

using at::indexing::Slice;

namespace {

// Offsets and extension come from the wire: compare them in 64 bits so no
// sum wraps.
bool offsetsFit(int64_t rand_0, int64_t rand_1, int64_t extension) {
  // Both offsets must lie in 0..extension so that each side's padding, the extension minus the
  // offset, is never negative.
  return extension >= 0 && rand_0 >= 0 && rand_0 <= extension && rand_1 >= 0 && rand_1 <= extension;
}

[[noreturn]] void refuse(const char* text) {
  Logging::logger.log(Logging::err, "{}", text);
  throw std::invalid_argument(text);
}

}  // namespace

KestoTensor jitterTensor(const KestoTensor& image, int rand_0, int rand_1, int max_extension, PADDING_MODE mode,
                         bool keep_size, Interpolation interpolation) {
  const int64_t extension = max_extension;
  if (!offsetsFit(rand_0, rand_1, extension)) refuse("error in jitter");
  KestoTensor copy = image;
  if (keep_size) {
    const int64_t height = copy.get_height();
    const int64_t width = copy.get_width();
    if (extension >= height || extension >= width) refuse("error in jitter");
    // Shrinking by the extension first brings the padded result back to the input's size: 64 x 64
    // with extension 8 is resized to 56 x 56 and padded back to 64 x 64.
    copy = resizeTensor(copy, {height - extension, width - extension}, interpolation, false, false);
  }
  // Each axis gets `extension` in total, split by its offset: extension 8 and rand_0 3 give 3 on
  // one side and 5 on the other.
  return padTensor(copy, {rand_0, extension - rand_0, rand_1, extension - rand_1}, mode);
}

KestoTensor dejitterTensor(const KestoTensor& image, int rand_0, int rand_1, int max_extension) {
  const OrderEnum order = image.get_order();
  const KestoTensor bchw = convertOrder(image, BCHW);
  const int64_t height = bchw.tensor.size(2);
  const int64_t width = bchw.tensor.size(3);
  const int64_t extension = max_extension;
  if (!offsetsFit(rand_0, rand_1, extension) || extension >= height || extension >= width) {
    refuse("error in dejitter");
  }
  // Keeps rows from rand_1 and columns from rand_0, each span being the size minus the extension:
  // a 72-row image with extension 8 and rand_1 3 keeps rows 3 to 66.
  const KestoTensor crop = indexTensor(
      bchw, {Slice(), Slice(), Slice(rand_1, rand_1 + height - extension), Slice(rand_0, rand_0 + width - extension)},
      bchw.get_color_format());
  return convertOrder(crop, order);
}

KestoTensor removeBorderPoints(const KestoTensor& first, const KestoTensor& second, int max_w, int max_h,
                               int border) {
  if (first.tensor.dim() != 2 || second.tensor.sizes() != first.tensor.sizes()) refuse("sizes no match");
  const at::Tensor x1 = indexTensor(first, {Slice(), 0}).tensor;
  const at::Tensor y1 = indexTensor(first, {Slice(), 1}).tensor;
  const at::Tensor x2 = indexTensor(second, {Slice(), 0}).tensor;
  const at::Tensor y2 = indexTensor(second, {Slice(), 1}).tensor;
  const int64_t right = int64_t{max_w} - border;
  const int64_t bottom = int64_t{max_h} - border;
  // The bounds are exclusive: with max_w 100 and border 10, x survives only strictly between 10
  // and 90.
  const auto outside_x = [&](const at::Tensor& x) { return x.le(border).logical_or(x.ge(right)); };
  const auto outside_y = [&](const at::Tensor& y) { return y.le(border).logical_or(y.ge(bottom)); };
  // A pair is dropped when either of its two points lies outside, so both outputs keep the same
  // rows.
  const at::Tensor keep =
      outside_x(x1).logical_or(outside_y(y1)).logical_or(outside_x(x2)).logical_or(outside_y(y2)).logical_not();
  const auto kept = [&](const at::Tensor& x, const at::Tensor& y) {
    return at::stack({x.masked_select(keep), y.masked_select(keep)}, 1).unsqueeze(0);
  };
  // Stacking [1, K, 2] for each input gives a [2, K, 2] tensor: entry 0 holds the first points and
  // entry 1 their partners.
  return KestoTensor(at::cat({kept(x1, y1), kept(x2, y2)}, 0), HWC, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
}

KestoTensor triangulatePoints(const KestoTensor& points) {
  // qhull reads the data as N consecutive (x, y) pairs.
  if (points.tensor.dim() != 2 || points.tensor.size(1) != 2 || points.tensor.size(0) < 3) {
    refuse("points must be an N x 2 tensor with N >= 3");
  }
  const int count = static_cast<int>(points.tensor.size(0));
  const DeviceEnum device = points.get_device();
  const at::Tensor coordinates = castElements(points.tensor, FLOAT_64).cpu().contiguous().clone();
  std::vector<int32_t> indices;
  {
    orgQhull::Qhull qhull;
    // Option d asks for a Delaunay triangulation and Qt for triangulated facets, so each good
    // facet yields three point ids, which are indices into the input rows.
    qhull.runQhull("", 2, count, coordinates.data_ptr<double>(), "d Qt Qbb Qc Q12");
    for (const orgQhull::QhullFacet& facet : qhull.facetList()) {
      if (!facet.isGood()) continue;
      for (const orgQhull::QhullVertex& vertex : facet.vertices()) {
        indices.push_back(static_cast<int32_t>(vertex.point().id()));
      }
    }
  }
  const int64_t rows = static_cast<int64_t>(indices.size() / 3);
  at::Tensor result = at::empty({rows, 3}, at::kInt);
  // The ids are copied as int32 rows of three; an empty result stays a 0 x 3 tensor.
  if (rows > 0) std::memcpy(result.data_ptr<int32_t>(), indices.data(), sizeof(int32_t) * 3 * rows);
  return toDevice(KestoTensor(result, BC, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE), device);
}

std::pair<bool, orgQhull::QhullVertexSet::const_iterator> findVertexByPointIndex(
    const orgQhull::QhullVertexSet& vertices, int point_index) {
  for (auto it = vertices.begin(); it != vertices.end(); ++it) {
    // Returns the first vertex that matches, or end() with false when none does.
    if (static_cast<int>((*it).id()) == point_index + 1) return {true, it};
  }
  return {false, vertices.end()};
}

}  // namespace kesto::ml_core
