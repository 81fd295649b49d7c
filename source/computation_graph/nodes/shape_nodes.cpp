/*
 * Computes the output descriptions of shape-changing nodes so that later nodes see the sizes,
 * order and colour format their run will produce. Each init_element_options starts from the
 * input's description (infer_element_options, update_element_options or the default) and rewrites
 * only what its run changes. A size of -1 means unknown and is carried through instead of being
 * computed with. Bad parameters are refused through refuse, which logs and throws
 * invalid_argument; several paths instead log and throw a plain std::exception. Registration at
 * the end makes each node type available to the registry.
 */
#include "computation_graph/nodes/shape_nodes.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/description_rules.h"
#include "logsink/logger.h"
#include "ml_core/layout.h"

namespace kesto {

using namespace ml_core;

namespace {

// Logs at err and throws invalid_argument carrying the same text.
[[noreturn]] void refuse(const std::string& text) {
  Logging::logger.log(Logging::err, "{}", text);
  throw std::invalid_argument(text);
}

// Formats sizes for the trace log, e.g. {2, 3} as "[2, 3]".
std::string joined(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

// The size a slice leaves of a dimension of `size` entries (-1: unknown).
int64_t sliceLength(const Slice& slice, int64_t size) {
  // With an unknown size or a non-positive step, no step division is done: stop (bounded by a
  // known size) minus start clamped at 0, e.g. size -1, start 2, stop 10 gives 8.
  if (size < 0 || slice.step <= 0) {
    const int64_t stop = size == -1 ? slice.stop : std::min(size, slice.stop);
    return static_cast<int32_t>(stop) - std::max<int64_t>(slice.start, 0);
  }
  // Negative positions count from the end, then clamp to [0, size]; e.g. size 10, start -3, stop
  // 100, step 2: start 7, stop 10, length (10-7-1)/2+1 = 2 (positions 7 and 9).
  const auto bound = [size](int64_t at) { return std::clamp<int64_t>(at < 0 ? at + size : at, 0, size); };
  const int64_t start = bound(slice.start);
  const int64_t stop = bound(slice.stop);
  // Written so that no step, however large, overflows.
  return stop > start ? (stop - start - 1) / slice.step + 1 : 0;
}

// Where a border side lies in the description's sizes.
unsigned sideIndex(uint32_t direction, OrderEnum order) {
  // Directions 0 and 2 extend along the width, 1 and 3 along the height.
  return direction == 0 || direction == 2 ? widthIndexOfOrder(order) : heightIndexOfOrder(order);
}

// Checks run in order: a direction above 3 keeps the input's description, a negative width is
// refused, a non-tensor passes through, an unknown side size is kept. Otherwise the side grows by
// width: mirroring 4 lines on a 100-wide image gives 104, while 120 lines are refused. Repeating
// is refused only on an empty side, e.g. 0 wide with width 3.
template <class Node>
void describeExtension(Node& node, bool mirror) {
  const int32_t width = node.width.value;
  const uint32_t direction = node.direction.value;
  node.infer_element_options();
  if (direction > 3) return;
  if (width < 0) refuse("cannot extend a border by " + std::to_string(width) + " lines");
  if (!node.has_meta_tensor()) return;
  auto* meta = node.mutable_meta_tensor();
  const unsigned index = sideIndex(direction, node.get_order());
  if (static_cast<int>(index) >= meta->sizes_size()) refuse("description has no size for the extended side");
  const int64_t extent = meta->sizes(index).size();
  if (extent < 0) return;
  // A mirrored band comes from the image itself: it cannot be longer.
  if ((mirror && width > extent) || (!mirror && extent == 0 && width > 0)) {
    refuse("cannot extend a border by " + std::to_string(width) + " lines of an image dimension of " +
           std::to_string(extent));
  }
  meta->mutable_sizes(index)->set_size(extent + width);
}

}  // namespace

void MakeDivByNumberOp::init_element_options() {
  // Checked first because grown below takes a remainder by the number, which must not be zero.
  if (number.value < 1) refuse("sizes can only be made divisible by a number of at least 1, not " +
                               std::to_string(number.value));
  infer_element_options();
  if (!has_meta_tensor()) {
    Logging::logger.log(Logging::err, "{}", "cannot set order in interpolate");
    throw std::exception();
  }
  const unsigned h = heightIndexOfOrder(get_order());
  const unsigned w = widthIndexOfOrder(get_order());
  auto* meta = mutable_meta_tensor();
  if (static_cast<int>(std::max(h, w)) >= meta->sizes_size()) refuse("description has no height or width size");
  // Rounds up to the next multiple of n, keeping -1 and exact multiples; e.g. n 8: 100 becomes 100
  // + 8 - 4 = 104, and 96 stays.
  const auto grown = [n = int64_t{number.value}](int64_t size) {
    return size < 0 || size % n == 0 ? size : size + n - size % n;
  };
  const int64_t height = grown(meta->sizes(h).size());
  const int64_t width = grown(meta->sizes(w).size());
  meta->mutable_sizes(h)->set_size(height);
  meta->mutable_sizes(w)->set_size(width);
  Logging::logger.log(Logging::trace, "set size to {} {}", width, height);
}

void GridSampleOp::init_element_options() {
  infer_element_options();
  // Unless both this node and the grid have tensor descriptions, the input's description stands.
  if (!has_meta_tensor() || !grid.value->has_meta_tensor()) return;
  // The value takes the grid's height and width: {N, H, W, 2}, or {2, H, W}
  // for a CHW grid, which the run turns into the former.
  const std::vector<int64_t> positions = grid.value->get_sizes();
  const bool planes = grid.value->get_order() == ml_core::CHW;
  // In both accepted grid layouts, {N, H, W, 2} and {2, H, W}, positions 1 and 2 are height and
  // width; any other rank keeps the input's description.
  if (positions.size() != (planes ? 3u : 4u)) return;
  auto* meta = mutable_meta_tensor();
  const unsigned h = heightIndexOfOrder(get_order());
  const unsigned w = widthIndexOfOrder(get_order());
  if (static_cast<int>(std::max(h, w)) >= meta->sizes_size()) refuse("description has no height or width size");
  meta->mutable_sizes(h)->set_size(positions[1]);
  meta->mutable_sizes(w)->set_size(positions[2]);
}

void ExtendMirrorOp::init_element_options() { describeExtension(*this, true); }
void ExtendRepeatOp::init_element_options() { describeExtension(*this, false); }

void PadOp::init_element_options() {
  // Read from the first child's own description before infer_element_options replaces this node's.
  const std::vector<int64_t> input_sizes = sizes_from_element_options(first_child()->element_options_ref());
  infer_element_options();
  const std::vector<int64_t>& amounts = sizes.value;
  // The run pads the four dimensions of BCHW.
  if (amounts.size() % 2 != 0 || amounts.size() > 8) {
    Logging::logger.log(Logging::err, "{}", "invalid sizes for pad");
    throw std::exception();
  }
  std::vector<int64_t> bchw = sizesToOrder(input_sizes, get_order(), BCHW);
  // Pairs go backwards from the last BCHW dimension: pair 0 pads W, 1 H, 2 C, 3 B; e.g. {1, 2, 3,
  // 4} on W 10, H 20 gives W 13, H 27. Unknown sizes stay -1.
  for (std::size_t k = 0; 2 * k < amounts.size(); ++k) {
    int64_t& size = bchw[3 - k];
    if (size >= 0) size += amounts[2 * k] + amounts[2 * k + 1];
  }
  // Converted back so the description keeps the node's own order.
  set_descriptor_sizes(*mutable_meta_tensor(), sizesToOrder(bchw, BCHW, get_order()));
}

void RepeatOp::validate() {
  // Without a tensor description the count is BTCHW's number of dimensions.
  const OrderEnum order = has_meta_tensor() ? get_order() : BTCHW;
  const int count = expectedDimsOfOrder(order);
  Logging::logger.log(Logging::trace, "{} {}", joined(sizes.value), count);
  if (static_cast<int>(sizes.value.size()) != count) {
    Logging::logger.log(Logging::err, "{}", "repeat op sizes error");
    throw std::exception();
  }
}

void RepeatOp::init_element_options() {
  update_element_options();
  validate();
  // The value is tiled and retagged; so is its description.
  auto* meta = mutable_meta_tensor();
  // Multiplied only when there is one count per stored size; e.g. {1, 3, 64, 64} repeated by {1,
  // 1, 2, 2} gives {1, 3, 128, 128}, while -1 stays unknown.
  if (meta->sizes_size() == static_cast<int>(sizes.value.size())) {
    for (int i = 0; i < meta->sizes_size(); ++i) {
      const int64_t size = meta->sizes(i).size();
      if (size >= 0) meta->mutable_sizes(i)->set_size(size * sizes.value[i]);
    }
  }
  meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(color_format.value));
}

void ExpandOneDimNeighboursOp::init_element_options() {
  infer_element_options();
  // A negative size is refused even when the input has no tensor description.
  if (size.value < 0) refuse("neighbours size " + std::to_string(size.value) + " is negative");
  if (!has_meta_tensor()) return;
  // Each value v becomes v - size ... v + size: the last dimension meets the
  // 2 size + 1 offsets (it must be 1 or that many), then all is flattened.
  const int64_t offsets = 2 * int64_t{size.value} + 1;
  std::vector<int64_t> sizes = get_sizes();
  if (sizes.empty()) sizes.push_back(1);
  int64_t& last = sizes.back();
  if (last != 1 && last != -1 && last != offsets) {
    refuse("the last size " + std::to_string(last) + " meets " + std::to_string(offsets) + " neighbour offsets");
  }
  last = offsets;
  // The element count is built through checkedElementCount one size at a time; any unknown size
  // makes the whole count -1.
  int64_t count = 1;
  for (const int64_t entry : sizes) {
    if (entry < 0) {
      count = -1;
      break;
    }
    count = description_rules::checkedElementCount({count, entry}, 0, "neighbours of size " + std::to_string(size.value));
  }
  auto* meta = mutable_meta_tensor();
  set_descriptor_sizes(*meta, {count});
  // The offsets are 64-bit integers: integer inputs come back as INT_64.
  if (description_rules::isIntegralType(get_type())) meta->set_data_type(static_cast<basic_types::DataTypeMessage>(INT_64));
}

void BracketsIndexOp::init_element_options() {
  infer_element_options();
  if (!has_meta_tensor()) {
    // DebugString is built only when error logging is on, since it formats the whole description.
    if (Logging::logger.enabled(Logging::err)) {
      Logging::logger.log(Logging::err, "cannot bracket index {}", element_options.DebugString());
    }
    Logging::logger.log(Logging::err, "{}", "cannot bracket index");
    throw std::exception();
  }
  // The first dimension is dropped and the order reduced to match, e.g. sizes {2, 3, 4} keep {3,
  // 4}.
  const OrderEnum reduced = *reduceOrder(get_order());
  auto* meta = mutable_meta_tensor();
  meta->set_order(static_cast<basic_types::OrderMessage>(reduced));
  if (meta->sizes_size() > 0) meta->mutable_sizes()->erase(meta->mutable_sizes()->begin());
}

void ViewOp::init_element_options() {
  infer_element_options();
  std::vector<int64_t> sizes = new_sizes.value;
  // One -1 takes what the other sizes leave of the input's elements.
  const auto inferred = std::find(sizes.begin(), sizes.end(), int64_t{-1});
  if (inferred != sizes.end() && std::count(sizes.begin(), sizes.end(), int64_t{-1}) == 1 && has_meta_tensor()) {
    const std::vector<int64_t> input_sizes = get_sizes();
    const bool known = std::none_of(input_sizes.begin(), input_sizes.end(), [](int64_t s) { return s < 0; });
    // rest is the product of every size except the -1; e.g. an input of {2, 3, 4} (24 elements)
    // with new sizes {-1, 4} gives rest 4, so -1 becomes 6. With unknown input sizes or rest 0 the
    // -1 stays.
    int64_t rest = 1;
    for (const int64_t size : sizes) rest = size == -1 ? rest : rest * size;
    if (known && rest > 0) {
      *inferred = description_rules::checkedElementCount(input_sizes, 0, "view input") / rest;
    }
  }
  // Sizes, order and colour format all come from the parameters; other fields of the input's
  // description remain.
  auto* meta = mutable_meta_tensor();
  set_descriptor_sizes(*meta, sizes);
  meta->set_order(static_cast<basic_types::OrderMessage>(order.value));
  meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(color_format.value));
}

void CatOp::init_element_options() {
  const NodeList& list = inputs.value;
  if (list.empty()) {
    Logging::logger.log(Logging::err, "{}", "cannot cat empty list");
    throw std::exception();
  }
  // The first input seeds the description; every later input must have the same element kind.
  element_options = list.front()->element_options_ref();
  const bool tensor = has_meta_tensor();
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto& other = list[i]->element_options_ref();
    if (other.element_option_case() != element_options.element_option_case()) {
      if (Logging::logger.enabled(Logging::err)) {
        Logging::logger.log(Logging::err, "first: {}", element_options.DebugString());
        Logging::logger.log(Logging::err, "current: {}", other.DebugString());
      }
      Logging::logger.log(Logging::err, "{}", "can only cat elements of same type");
      throw std::exception();
    }
  }
  // Tested after the kind loop, so inputs of mixed kinds report that mismatch first.
  if (!tensor) {
    Logging::logger.log(Logging::err, "{}", "cannot cat this type");
    throw std::exception();
  }
  std::vector<int64_t> sizes = get_sizes();
  const int64_t rank = static_cast<int64_t>(sizes.size());
  int64_t dim = dimension.value;
  if (dim < -rank || dim >= rank) {
    refuse("cat dimension " + std::to_string(dim) + " is outside the " + std::to_string(rank) +
           " dimensions of its first input");
  }
  // A negative dimension counts from the end: -1 on rank 4 becomes 3.
  if (dim < 0) dim += rank;
  const OrderEnum order = get_order();
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto& other = list[i]->element_options_ref();
    std::vector<int64_t> more = sizes_from_element_options(other);
    const auto other_order = static_cast<OrderEnum>(other.meta_tensor().order());
    // The run brings every later input to the first one's order.
    if (other_order != order && order != UNKNOWN_ORDER && other_order != UNKNOWN_ORDER) {
      more = sizesToOrder(more, other_order, order);
    }
    if (dim >= static_cast<int64_t>(more.size())) refuse("cat input " + std::to_string(i) + " has too few dimensions");
    // Only the joined dimension is summed, e.g. {1, 3, 8, 8} and {1, 1, 8, 8} on dimension 1 give
    // {1, 4, 8, 8}; other dimensions of later inputs are not compared.
    sizes[dim] += more[dim];
  }
  auto* meta = mutable_meta_tensor();
  set_descriptor_sizes(*meta, sizes);
  // The colour format changes only when the parameter was set.
  if (color_format.is_set) meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(color_format.value));
}

void IndexOp::init_element_options() {
  infer_element_options();
  const std::vector<int64_t> input_sizes = get_sizes();
  const auto& list = indices.value;
  // Each index entry consumes one input dimension from the front.
  if (list.size() > input_sizes.size()) {
    refuse("index list of " + std::to_string(list.size()) + " entries is longer than the " +
           std::to_string(input_sizes.size()) + " dimensions of its input");
  }
  std::vector<int64_t> sizes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const KestoIndex& entry = list[i];
    // A slice keeps its length and a node index gives -1, its length being unknown here. E.g. an
    // integer then the slice 0:4 on {5, 10, 20} gives {4, 20}.
    if (entry.is_slice()) {
      sizes.push_back(sliceLength(entry.get_slice(), input_sizes[i]));
    } else if (entry.is_node()) {
      sizes.push_back(-1);
    } else if (entry.is_integer()) {
      // An integer selects one position and drops the dimension.
    } else {
      Logging::logger.log(Logging::err, "{}", "index is no slice");
      throw std::exception();
    }
  }
  // Dimensions not covered by the index list are appended unchanged.
  sizes.insert(sizes.end(), input_sizes.begin() + static_cast<std::ptrdiff_t>(list.size()), input_sizes.end());
  set_descriptor_sizes(*mutable_meta_tensor(), sizes);
}

void IndexPutOp::init_element_options() {
  init_element_options_default();
  // The run clamps entry i against size i of this description.
  if (has_meta_tensor() && indices.value.size() > static_cast<std::size_t>(element_options.meta_tensor().sizes_size())) {
    refuse("index list of " + std::to_string(indices.value.size()) + " entries is longer than the " +
           std::to_string(element_options.meta_tensor().sizes_size()) + " dimensions of its input");
  }
}

}  // namespace kesto

KESTO_REGISTER_NODE(MakeDivByNumberOp);
KESTO_REGISTER_NODE(GridSampleOp);
KESTO_REGISTER_NODE(ExtendMirrorOp);
KESTO_REGISTER_NODE(ExtendRepeatOp);
KESTO_REGISTER_NODE(PadOp);
KESTO_REGISTER_NODE(RepeatOp);
KESTO_REGISTER_NODE(ExpandOneDimNeighboursOp);
KESTO_REGISTER_NODE(BracketsIndexOp);
KESTO_REGISTER_NODE(ViewOp);
KESTO_REGISTER_NODE(MakeTensorListOp);
KESTO_REGISTER_NODE(CatOp);
KESTO_REGISTER_NODE(FlipOp);
KESTO_REGISTER_NODE(FlipLROp);
KESTO_REGISTER_NODE(IndexOp);
KESTO_REGISTER_NODE(IndexPutOp);
