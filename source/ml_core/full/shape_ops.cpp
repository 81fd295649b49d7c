/*
 * Shape operations on tagged tensors that convert to a working order, change the library tensor
 * there, and convert back to the caller's order. Border extension first brings the image to
 * four-dimensional BCHW. It cuts the outer lines with indexTensor, turns them into a band (the
 * edge repeated, or the lines flipped) and appends the band with catTensors. catTensors brings
 * every piece to the first piece's type, device, order and value range. makeDivisibleByNumber is
 * built on repeated extendMirror calls, width first, then height. Flips work in HWC and padding in
 * BCHW; permute, reshape and repeat act on the tensor as it is and only retag.
 */
#include "ml_core/full/shape_ops.h"

#include <exception>
#include <stdexcept>
#include <string>

#include <ATen/TensorIndexing.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/pad.h>

#include "ml_core/full/range_conversion.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"

namespace kesto::ml_core {

using at::indexing::Slice;
using at::indexing::TensorIndex;

namespace {

// The tensor in order BCHW, refused unless it really has four dimensions
// (a conversion leaves dimensions of other sizes than 1 in place).
KestoTensor toBchw(const KestoTensor& t) {
  KestoTensor image = convertOrder(t, BCHW);
  // Everything after this indexes dimensions 2 and 3 as height and width, so the rank must be
  // exactly four.
  if (image.tensor.dim() != 4) {
    Logging::logger.log(Logging::err, "image of {} dimensions cannot be taken as BCHW", image.tensor.dim());
    throw std::invalid_argument("image tensor does not have four dimensions");
  }
  return image;
}

// Marked [[noreturn]] so callers can use it in a bare if; the message names the allowed range
// 0..extent.
[[noreturn]] void refuseWidth(int32_t width, int64_t extent) {
  Logging::logger.log(Logging::err, "cannot extend a border by {} lines of an image dimension of {}", width, extent);
  throw std::invalid_argument("border width " + std::to_string(width) + " is outside 0.." + std::to_string(extent));
}

// Full slices, except `band` on the extended dimension (2 or 3).
std::vector<TensorIndex> lineIndex(int64_t dimension, const Slice& band) {
  if (dimension == 3) return {Slice(), Slice(), Slice(), band};
  return {Slice(), Slice(), band, Slice()};
}

// The unsigned cast lets one comparison accept only codes 0..3: a negative code such as -1 wraps
// to 4294967295 and fails.
bool isSide(int32_t direction) { return static_cast<uint32_t>(direction) <= 3; }
int64_t sideDimension(int32_t direction) { return direction == BORDER_LEFT || direction == BORDER_RIGHT ? 3 : 2; }

KestoTensor joinBand(const KestoTensor& image, const KestoTensor& band, int32_t direction) {
  // The band goes in front for left and top and behind for right and bottom; it takes the image's
  // device, type and colour format, and its value range is aligned to the image's.
  const bool before = direction == BORDER_LEFT || direction == BORDER_TOP;
  std::vector<KestoTensor> pieces = before ? std::vector<KestoTensor>{band, image} : std::vector<KestoTensor>{image, band};
  return catTensors(pieces, sideDimension(direction), image.get_device(), image.get_type(), image.color_format, true);
}

}  // namespace

KestoTensor catTensors(const std::vector<KestoTensor>& tensors, int64_t dimension, DeviceEnum device,
                       DataTypeEnum type, std::optional<ColorFormatEnum> color_format, bool align_value_ranges) {
  // A plain std::exception, without a message, is thrown for an empty list.
  if (tensors.empty()) {
    Logging::logger.log(Logging::err, "{}", "cat received empty vec");
    throw std::exception();
  }
  const OrderEnum order = tensors.front().order;
  const ValueRangeEnum range = tensors.front().value_range;
  // The first element fixes the order and value range that every later piece is brought to, and it
  // becomes the tensor whose tags the result keeps.
  KestoTensor result = toDevice(toType(tensors.front(), type), device);
  std::vector<at::Tensor> handles;
  handles.reserve(tensors.size());
  handles.push_back(result.tensor);
  for (std::size_t i = 1; i < tensors.size(); ++i) {
    KestoTensor element = toDevice(tensors[i], device);
    // Mapping an integer element to a fractional range gives floats: the type
    // is set after the range, so every element joins as `type`.
    if (align_value_ranges) element = convertValueRange(element, range);
    // Order last, so `dimension` names the same axis in every piece; the library's cat still needs
    // all other sizes to match and throws otherwise.
    element = convertOrder(toType(element, type), order);
    handles.push_back(element.tensor);
  }
  result.tensor = at::cat(handles, dimension);
  if (color_format) result.color_format = *color_format;
  return convertOrder(result, order);
}

KestoTensor padTensor(const KestoTensor& t, std::vector<int64_t> amounts, PADDING_MODE mode) {
  const KestoTensor image = convertOrder(t, BCHW);
  const char* library_mode = nullptr;
  // Only the three modes mapped to the library's mode names are accepted; any other value throws
  // std::exception.
  switch (static_cast<uint32_t>(mode)) {
    case PAD_REPLICATE: library_mode = "replicate"; break;
    case PAD_REFLECT: library_mode = "reflect"; break;
    case PAD_CONSTANT: library_mode = "constant"; break;
    default:
      Logging::logger.log(Logging::err, "{}", "pad mode not implemented");
      throw std::exception();
  }
  // For example, amounts {1, 1, 2, 2} add one column left and right and two rows top and bottom
  // before the result is returned in the input's order.
  return convertOrder(withTensor(image, at::pad(image.tensor, amounts, library_mode)), t.order);
}

KestoTensor makeDivisibleByNumber(const KestoTensor& t, int number) {
  // Zero would be a modulo by zero in `missing`.
  if (number == 0) {
    Logging::logger.log(Logging::err, "cannot make sizes divisible by {}", number);
    throw std::invalid_argument("the number to divide sizes by must not be 0");
  }
  // The remainder keeps the sign of the size: a negative number asks for
  // nothing to be added.
  if (number < 0) return t;
  KestoTensor image = toBchw(t);
  // The outer modulo turns an exact multiple into 0: with number 8, size 30 needs (8 - 6) % 8 = 2,
  // size 32 needs (8 - 0) % 8 = 0.
  const auto missing = [number](int64_t size) { return (number - size % number) % number; };
  // A band longer than the image is mirrored in steps, each at most as long
  // as the image has grown so far.
  for (int64_t pad = missing(image.tensor.size(3)); pad > 0;) {
    // Example with width 3 and number 16: 13 are missing; steps of 3, 6 and 4 take the width to 6,
    // 12 and 16.
    const int64_t step = std::min<int64_t>(pad, image.tensor.size(3));
    image = extendMirror(image, BORDER_RIGHT, static_cast<int32_t>(step));
    pad -= step;
  }
  // The height is measured on the already widened image; adding columns leaves the row count
  // unchanged.
  for (int64_t pad = missing(image.tensor.size(2)); pad > 0;) {
    const int64_t step = std::min<int64_t>(pad, image.tensor.size(2));
    image = extendMirror(image, BORDER_BOTTOM, static_cast<int32_t>(step));
    pad -= step;
  }
  return convertOrder(image, t.order);
}

KestoTensor permuteTensor(const KestoTensor& t, const std::vector<int64_t>& permutation, OrderEnum order) {
  // The order tag is set to the caller's value and is not checked against the permutation.
  KestoTensor result = withTensor(t, t.tensor.permute(permutation));
  result.order = order;
  return result;
}

KestoTensor viewTensor(const KestoTensor& t, const std::vector<int64_t>& sizes, OrderEnum order,
                       ColorFormatEnum color_format) {
  // A view where the layout allows one, else a copy: the host cannot see
  // how an input is laid out.
  KestoTensor result = withTensor(t, t.tensor.reshape(sizes));
  // Both tags come from the caller and are not checked against the new sizes.
  result.order = order;
  result.color_format = color_format;
  return result;
}

KestoTensor repeatTensor(const KestoTensor& t, const std::vector<int64_t>& counts,
                         std::optional<ColorFormatEnum> color_format) {
  // Each count multiplies the size of its dimension; for example, {1, 1, 1, 5} on a one-column
  // BCHW image gives five columns.
  KestoTensor result = withTensor(t, t.tensor.repeat(counts));
  if (color_format) result.color_format = *color_format;
  return result;
}

KestoTensor flipLR(const KestoTensor& t) {
  // In HWC, the library's fliplr reverses dimension 1, the width; every dimension HWC lacks must
  // have size 1, or the conversion refuses.
  const KestoTensor hwc = convertOrder(t, HWC);
  return convertOrder(withTensor(hwc, hwc.tensor.fliplr()), t.order);
}

KestoTensor flipUD(const KestoTensor& t) {
  // The library's flipud reverses dimension 0, which in HWC is the height.
  const KestoTensor hwc = convertOrder(t, HWC);
  return convertOrder(withTensor(hwc, hwc.tensor.flipud()), t.order);
}

KestoTensor extendRepeat(const KestoTensor& t, int32_t direction, int32_t width) {
  KestoTensor image = toBchw(t);
  if (isSide(direction)) {
    const int64_t dimension = sideDimension(direction);
    const int64_t extent = image.tensor.size(dimension);
    // A width of 0 passes and makes an empty band; a positive width on an empty dimension is
    // refused because there is no edge line to copy.
    if (width < 0 || (width > 0 && extent == 0)) refuseWidth(width, extent);
    const bool first = direction == BORDER_LEFT || direction == BORDER_TOP;
    const int64_t position = first ? 0 : extent - 1;
    // Example: top border, width 3, height 10: row 0 is taken, repeated into 3 rows and joined in
    // front, giving height 13.
    const KestoTensor edge = indexTensor(image, lineIndex(dimension, Slice(position, position + 1)), image.color_format);
    std::vector<int64_t> counts = {1, 1, 1, 1};
    counts[dimension] = width;
    image = joinBand(image, repeatTensor(edge, counts), direction);
  }
  return convertOrder(image, t.order);
}

KestoTensor extendMirror(const KestoTensor& t, int32_t direction, int32_t width) {
  KestoTensor image = toBchw(t);
  if (isSide(direction)) {
    const int64_t dimension = sideDimension(direction);
    const int64_t extent = image.tensor.size(dimension);
    // A band longer than the image would silently come out shorter.
    if (width < 0 || width > extent) refuseWidth(width, extent);
    const bool first = direction == BORDER_LEFT || direction == BORDER_TOP;
    // Example: right border, width 2, width of image 5: columns 3 and 4 are flipped to 4, 3 and
    // appended, so the row ends 3, 4, 4, 3.
    const Slice outer = first ? Slice(0, width) : Slice(extent - width, extent);
    const KestoTensor lines = indexTensor(image, lineIndex(dimension, outer), image.color_format);
    const KestoTensor band = dimension == 3 ? flipLR(lines) : flipUD(lines);
    image = joinBand(image, band, direction);
  }
  return convertOrder(image, t.order);
}

}  // namespace kesto::ml_core
