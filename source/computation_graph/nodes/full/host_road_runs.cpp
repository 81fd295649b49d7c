// Runs of the host-memory, tag, shape and indexing nodes.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <ATen/ops/clamp.h>

#include "computation_graph/nodes/full/index_tensors.h"
#include "computation_graph/nodes/full/input_tensor.h"
#include "computation_graph/nodes/host_memory_nodes.h"
#include "computation_graph/nodes/shape_nodes.h"
#include "computation_graph/nodes/tag_nodes.h"
#include "image/full/color_conversion.h"
#include "image/full/compositing.h"
#include "image/full/elementwise.h"
#include "image/full/host_copy.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/borrowed_memory.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/shape_ops.h"
#include "ml_core/progress.h"
#include "platform/mps.h"

namespace kesto {

using namespace ml_core;

namespace {

// A copy of the block: the host may free or change it once the run is done.
KestoTensor tensorOf(const RawMemoryObject& memory) {
  return KestoTensor(memory.get_data_ptr(), memory.get_memory_sizes(), memory.get_order(), memory.get_device(),
                     memory.get_type(), memory.get_color_format(), memory.get_value_range());
}

}  // namespace

// For example, sizes [2, 3, 10] give a bound of 10, so a slice with step 1000 is rebuilt with step
// 10, while step 10 itself passes unchanged because the test is strictly greater. A tensor with no
// sizes gives 0, which is lifted to 1.
std::vector<at::indexing::TensorIndex> make_tensor_indices(const std::vector<KestoIndex>& indices,
                                                           int64_t largest_size) {
  // One callback object serves the conversion of every entry.
  auto callback = std::make_shared<EmptyCallback>();
  const int64_t step_bound = std::max<int64_t>(largest_size, 1);
  std::vector<at::indexing::TensorIndex> converted;
  converted.reserve(indices.size());
  for (const auto& entry : indices) {
    // Only slices are rebuilt, keeping their start and stop. Integer, tensor and node entries, and
    // slices with a step within the bound, are converted as they are.
    if (entry.is_slice() && entry.get_slice().step > step_bound) {
      const Slice& slice = entry.get_slice();
      converted.push_back(KestoIndex::to_torch_index(KestoIndex(Slice(slice.start, slice.stop, step_bound)), callback));
    } else {
      converted.push_back(KestoIndex::to_torch_index(entry, callback));
    }
  }
  return converted;
}

namespace {
// A tensor with no dimensions yields 0 here.
int64_t largestSize(const KestoTensor& t) {
  int64_t largest = 0;
  for (const int64_t size : t.tensor.sizes()) largest = std::max(largest, size);
  return largest;
}
}  // namespace

// The node holds the memory object for the evaluation, so the value reads its
// bytes in place; whatever outlives the evaluation is copied out of them.
NodeRunResult FromRawMemoryOp::run() {
  const RawMemoryObject& memory = *memory_object.value;
  // Only CPU memory is borrowed. Memory on any other device goes through tensorOf instead.
  if (memory.get_device() != CPU) return {0, tensorOf(memory)};
  // The shared memory object itself is handed to borrowMemory. Order, colour format and value
  // range are taken from the object and passed alongside it.
  return {0, KestoTensor(borrowMemory(memory_object.value), memory.get_order(), memory.get_color_format(),
                         memory.get_value_range())};
}

NodeRunResult FromRawMemoryFetcherOp::run() {
  auto [status, memory] = memory_fetcher.value->fetch();
  // A failed fetch does not throw. The node's value becomes None and the fetcher's own status is
  // passed up to the caller.
  if (status != 0) {
    Logging::logger.log(Logging::info, "{}", "could not get memory object");
    KestoIValue none;
    none.set_none();
    return {status, none};
  }
  // Success without an object is treated as an error and thrown, after logging.
  if (!memory) {
    Logging::logger.log(Logging::err, "{}", "memory fetcher reported success without a memory object");
    throw std::runtime_error("memory fetcher reported success without a memory object");
  }
  KestoTensor tensor = tensorOf(*memory);
  // This node's reference to the fetched object is released once the tensor has been built from
  // it, before the conversions below.
  memory.reset();
  Logging::logger.log(Logging::info, "mps?: {}", platform::mps::is_available());
  // 16-bit data leaves as FLOAT_32. FromRawMemoryFetcherOp::init_element_options declares the same
  // type, so the two must change together.
  if (tensor.get_type() == SHORT) tensor = toType(tensor, FLOAT_32);
  // Only a request for MPS moves the tensor. For any other device it stays on the device the
  // memory reported.
  if (device.value == MPS) tensor = toDevice(tensor, MPS);
  return {0, tensor};
}

// These runs unwrap the input and call one conversion each. The status is always 0, and failures
// come out as exceptions.
NodeRunResult EnsureOrderOp::run() { return {0, convertOrder(input_tensor(input.value), order.value)}; }
NodeRunResult ToTypeOp::run() { return {0, toType(input_tensor(input.value), data_type.value)}; }
NodeRunResult ToDeviceOp::run() { return {0, toDevice(input_tensor(input.value), device.value)}; }
NodeRunResult ToValueRangeOp::run() { return {0, convertValueRange(input_tensor(input.value), range.value)}; }

NodeRunResult ToColorOp::run() {
  // When lab_norms is not set, the default norms are used.
  const LAB_NORMS norms = lab_norms.is_set ? lab_norms.value : defaultLabNorms();
  return {0, convertColorFormat(input_tensor(input.value), color_format.value, norms)};
}

NodeRunResult PrepareForHostCopyOP::run() {
  return {0, prepareForHostCopy(input_tensor(input.value), data_type.value, color_format.value, tensor_order.value,
                                norm.value, device.value)};
}

NodeRunResult GridSampleOp::run() { return {0, gridSample(input_tensor(input.value), input_tensor(grid.value))}; }

NodeRunResult MakeDivByNumberOp::run() { return {0, makeDivisibleByNumber(input_tensor(input.value), number.value)}; }

NodeRunResult ExtendMirrorOp::run() {
  return {0, extendMirror(input_tensor(input.value), static_cast<int32_t>(direction.value), width.value)};
}

NodeRunResult ExtendRepeatOp::run() {
  return {0, extendRepeat(input_tensor(input.value), static_cast<int32_t>(direction.value), width.value)};
}

NodeRunResult PadOp::run() { return {0, padTensor(input_tensor(input.value), sizes.value, pad_mode.value)}; }

NodeRunResult RepeatOp::run() {
  return {0, repeatTensor(input_tensor(input.value), sizes.value, color_format.value)};
}

NodeRunResult ExpandOneDimNeighboursOp::run() {
  return {0, expandOneDimNeighbours(input_tensor(input.value), size.value)};
}

NodeRunResult BracketsIndexOp::run() { return {0, reduceTensor(input_tensor(input.value), dimension.value)}; }

NodeRunResult ViewOp::run() {
  return {0, viewTensor(input_tensor(input.value), new_sizes.value, order.value, color_format.value)};
}

NodeRunResult MakeTensorListOp::run() {
  // The list holds exactly one tensor, taken from the single input node.
  return {0, KestoIValue(std::vector<KestoTensor>{input_tensor(inputs.value)})};
}

NodeRunResult CatOp::run() {
  std::vector<KestoTensor> tensors;
  tensors.reserve(inputs.value.size());
  for (const auto& node : inputs.value) tensors.push_back(input_tensor(node));
  // All inputs are read before this test. An empty list is logged and raises a bare
  // std::exception.
  if (tensors.empty()) {
    Logging::logger.log(Logging::err, "{}", "cat received empty vec");
    throw std::exception();
  }
  std::optional<ColorFormatEnum> format;
  if (color_format.is_set) format = color_format.value;
  const KestoTensor& first = tensors.front();
  // The device and type of the first tensor are passed as the targets for the whole concatenation.
  // The colour format goes in only when it is set.
  return {0, catTensors(tensors, dimension.value, first.get_device(), first.get_type(), format, true)};
}

NodeRunResult FlipOp::run() { return {0, flipDims(input_tensor(inputs.value), dim.value)}; }
NodeRunResult FlipLROp::run() { return {0, flipLR(input_tensor(inputs.value))}; }

NodeRunResult IndexOp::run() {
  const KestoTensor source = input_tensor(input.value);
  // Slice steps are bounded by the largest size of the source, as make_tensor_indices does.
  const auto converted = make_tensor_indices(indices.value, largestSize(source));
  std::optional<ColorFormatEnum> format;
  if (color_format.is_set) format = color_format.value;
  return {0, indexTensor(source, converted, format)};
}

NodeRunResult IndexPutOp::run() {
  const KestoTensor source = input_tensor(input.value);
  const auto given = make_tensor_indices(indices.value, largestSize(source));
  // These sizes come from this node's own description, not from the source tensor.
  const std::vector<int64_t> sizes = sizes_from_element_options(element_options);
  // Entry i is held against size i of the description.
  std::vector<at::indexing::TensorIndex> converted;
  converted.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto& entry = given[i];
    // last is the highest valid position in dimension i. For entries beyond the described sizes it
    // is 0, and it is not used there.
    const int64_t last = i < sizes.size() ? sizes[i] - 1 : 0;
    if (i < sizes.size() && entry.is_integer()) {
      // For example, with size 4, the integer 9 becomes min(9, 3) = 3, and -2 stays -2 and then
      // becomes 0. A negative index is therefore held at 0 instead of counting from the end.
      const int32_t position = static_cast<int32_t>(std::min<int64_t>(entry.integer(), last));
      converted.emplace_back(static_cast<int64_t>(position <= 0 ? 0 : position));
    } else if (i < sizes.size() && entry.is_tensor()) {
      // Index tensors are clamped element by element into 0..last.
      converted.emplace_back(at::clamp(entry.tensor(), int64_t{0}, last));
    } else {
      // Slices, other entry kinds, and entries past the described sizes pass through unchanged.
      converted.push_back(entry);
    }
  }
  // At least one value parameter must be set. Otherwise the node logs and throws.
  if (!val_p.is_set && !val_d.is_set && !val_f.is_set && !val_i.is_set) {
    Logging::logger.log(Logging::err, "{}", "index put variant not implemented");
    throw std::exception();
  }
  // Written into a copy: the input's value may be held by other nodes and by
  // the result cache.
  const KestoTensor target = cloneTensor(source);
  // A tensor value wins over any scalar that is also set.
  if (val_p.is_set) return {0, indexPutTensor(target, converted, input_tensor(val_p.value))};
  float number = 0;
  // The scalar is chosen in the order double, float, then int, and always written as a float. For
  // example, val_i = 16777217 is written as 16777216.
  if (val_d.is_set) {
    number = static_cast<float>(val_d.value);
  } else if (val_f.is_set) {
    number = val_f.value;
  } else {
    number = static_cast<float>(val_i.value);
  }
  return {0, indexPutScalar(target, converted, number)};
}

}  // namespace kesto
