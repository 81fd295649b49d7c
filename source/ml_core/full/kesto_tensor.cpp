/*
 * Builds and transforms the engine's tagged tensors. The constructors check a tensor's rank
 * against its order tag, and the raw-block constructor copies host memory into a tensor the engine
 * owns, on the requested device. Element-type changes go through castElements, which keeps the
 * unsigned 16-bit SHORT convention and clamps floats before narrowing them to integers; toType and
 * toDevice wrap these moves and keep the tags. The arithmetic and reduction wrappers all route
 * through withTensor, so each result carries the tags of its first tensor argument.
 */
#include "ml_core/full/kesto_tensor.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include <ATen/ATen.h>
#include <fmt/ranges.h>

#include "logsink/logger.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"
#include "ml_core/raw_memory.h"
#include "platform/memory.h"
#include "platform/mps.h"

namespace kesto::ml_core {

KestoTensor::KestoTensor(at::Tensor tensor_, OrderEnum order_, ColorFormatEnum color_format_,
                         ValueRangeEnum value_range_)
    : tensor(std::move(tensor_)), order(order_), color_format(color_format_), value_range(value_range_) {
  // UNKNOWN_ORDER tensors are accepted at any rank. For any other order, e.g. BCHW, the rank must
  // equal that order's dimension count, or the constructor logs and throws.
  if (order == UNKNOWN_ORDER) return;
  if (tensor.dim() != expectedDimsOfOrder(order)) {
    Logging::logger.log(Logging::err, "sizes {} don't match order {}", tensor.sizes().vec(), orderName(order));
    throw std::exception();
  }
}

namespace {

at::Tensor tensorFromBlock(void* data, const std::vector<int64_t>& sizes, DeviceEnum device, DataTypeEnum type) {
  const auto options = at::TensorOptions().device(toTorchDevice(device)).dtype(toTorchScalarType(type));
  // Sizes are checked (and a null block refused) before anything is read.
  int64_t expected_bytes = 0;
  // The expected byte count is checked for int64 overflow, so huge sizes fail with
  // invalid_argument instead of wrapping to a small or negative number.
  if (__builtin_mul_overflow(RawMemoryMetadata::calc_memory_size(sizes, KESTO_BYTE),
                             static_cast<int64_t>(c10::elementSize(toTorchScalarType(type))), &expected_bytes)) {
    Logging::logger.log(Logging::err, "tensor sizes {} give no byte count", sizes);
    throw std::invalid_argument("memory sizes out of range");
  }
  // A null address is allowed only when the sizes hold no bytes, e.g. when one dimension is 0.
  if (data == nullptr && expected_bytes > 0) {
    Logging::logger.log(Logging::err, "tensor of {} bytes from a null address", expected_bytes);
    throw std::invalid_argument("tensor from a null address");
  }
  // The first probe logs the library's message if this device and element type cannot hold a
  // tensor. The second probe, outside the try, then lets that same failure propagate.
  try {
    (void)at::empty({1, 3, 4}, options);
  } catch (const std::exception& e) {
    Logging::logger.log(Logging::err, "{}", e.what());
  }
  Logging::logger.log(Logging::debug, "load from memory adress {} with sizes {} and type {} on device {}",
                      fmt::ptr(data), sizes, dataTypeName(type), deviceName(device));
  (void)at::empty({1, 3, 4}, options);
  // The host's block is only borrowed: exactly one copy leaves it.
  const at::Tensor borrowed = at::from_blob(data, sizes, options.device(at::kCPU));
  // copy=true with non_blocking=false makes the device copy complete and independent before
  // returning, so the caller may free the block at once.
  if (!options.device().is_cpu()) return borrowed.to(options.device(), /*non_blocking=*/false, /*copy=*/true);
  const size_t bytes = borrowed.nbytes();
  // On the CPU, the bytes go into a block from platform::allocate_block, and the deleter given to
  // from_blob releases it when the last tensor reference drops. The bytes > 0 guard keeps memcpy
  // away from a null source when the tensor is empty.
  void* block = platform::allocate_block(bytes);
  if (bytes > 0) std::memcpy(block, data, bytes);
  return at::from_blob(block, sizes, [](void* p) { platform::release_block(p); }, options);
}

}  // namespace

KestoTensor::KestoTensor(void* data, std::vector<int64_t> sizes, OrderEnum order_, DeviceEnum device,
                         DataTypeEnum type, ColorFormatEnum color_format_, ValueRangeEnum value_range_)
    : KestoTensor(tensorFromBlock(data, sizes, device, type), order_, color_format_, value_range_) {}

std::vector<int64_t> KestoTensor::get_sizes() const { return tensor.sizes().vec(); }

DeviceEnum KestoTensor::get_device() const { return fromTorchDeviceType(tensor.device().type()); }

DataTypeEnum KestoTensor::get_type() const { return scalarTypeToDataType(tensor.scalar_type()); }

// .at throws std::out_of_range when the order's height index lies past the tensor's rank;
// get_width behaves the same way.
int64_t KestoTensor::get_height() const { return tensor.sizes().vec().at(heightIndexOfOrder(order)); }

int64_t KestoTensor::get_width() const { return tensor.sizes().vec().at(widthIndexOfOrder(order)); }

// Maps the tensor library's element type to the engine's. Any type not listed logs its numeric
// value and throws.
DataTypeEnum scalarTypeToDataType(c10::ScalarType type) {
  switch (type) {
    case c10::kByte: return KESTO_BYTE;
    case c10::kShort: return SHORT;
    case c10::kInt: return INT_32;
    case c10::kLong: return INT_64;
    case c10::kHalf: return FLOAT_16;
    case c10::kFloat: return FLOAT_32;
    case c10::kDouble: return FLOAT_64;
    case c10::kComplexFloat: return COMPLEX_64;
    case c10::kBool: return KESTO_BOOL;
    default: break;
  }
  Logging::logger.log(Logging::err, "{}", static_cast<int>(type));
  Logging::logger.log(Logging::err, "{}", "scalar type not known");
  throw std::exception();
}

at::Tensor castElements(const at::Tensor& tensor, DataTypeEnum type) {
  const c10::ScalarType target = toTorchScalarType(type);
  // Out of SHORT, e.g. int16 -1 widens to int32 -1, & 0xFFFF gives 65535, and that value is then
  // converted to the target type.
  const bool fromShort = tensor.scalar_type() == at::kShort;
  if (fromShort && type != SHORT) return tensor.to(at::kInt).bitwise_and(0xFFFF).to(target);
  if (type == SHORT && !fromShort) {
    // Narrowing from int32/int64 keeps the low 16 bits, which are the
    // unsigned pattern once the value lies in [0, 65535].
    if (at::isFloatingType(tensor.scalar_type())) return tensor.clamp(0, 65535).to(at::kInt).to(at::kShort);
    return tensor.to(at::kLong).clamp(0, 65535).to(at::kShort);
  }
  // A float outside an integer type's range has no defined conversion (300.5
  // came out of a byte as 44): clamp first, then truncate as before.
  if (at::isFloatingType(tensor.scalar_type()) && at::isIntegralType(target, /*includeBool=*/false)) {
    // Any floating type other than double counts as single precision and, unless it is already
    // float, is widened to float before clamping.
    const bool single = tensor.scalar_type() != at::kDouble;
    // Half floats cannot be clamped on the CPU; every half value is a float.
    const at::Tensor wide = single && tensor.scalar_type() != at::kFloat ? tensor.to(at::kFloat) : tensor;
    switch (target) {
      // Bytes clamp to 0..255, so 300.5 becomes 255 and -3.2 becomes 0.
      case at::kByte: return wide.clamp(0, 255).to(target);
      // The largest values below 2^31 and 2^63 that the source type holds.
      case at::kInt: return wide.clamp(-2147483648.0, single ? 2147483520.0 : 2147483647.0).to(target);
      case at::kLong:
        return wide.clamp(-9223372036854775808.0, single ? 9223371487098961920.0 : 9223372036854774784.0)
            .to(target);
      default: break;
    }
  }
  // Targets without a case above take the plain conversion: float and bool targets, and
  // integral-to-integral pairs.
  return tensor.to(target);
}

KestoTensor toDevice(const KestoTensor& t, DeviceEnum device) {
  KestoTensor result = t;
  // MPS availability is checked before any copy is made; other devices go straight to the tensor
  // library.
  if (device == MPS && !platform::mps::is_available()) {
    Logging::logger.log(Logging::err, "{}", "the MPS device is not available in this build");
    throw std::runtime_error("the MPS device is not available in this build");
  }
  result.tensor = t.tensor.to(toTorchDevice(device));
  Logging::logger.log(Logging::debug, "tensor is now on {}", deviceName(device));
  return result;
}

KestoTensor toCpu(const KestoTensor& t) { return toDevice(t, CPU); }

KestoTensor toType(const KestoTensor& t, DataTypeEnum type) {
  // SHORT casts always run on the CPU: the tensor is moved there first, so the result stays on the
  // CPU.
  KestoTensor result = type == SHORT ? toCpu(t) : t;
  result.tensor = castElements(result.tensor, type);
  Logging::logger.log(Logging::debug, "tensor now has format {}", dataTypeName(type));
  return result;
}

KestoTensor withTensor(const KestoTensor& tags, at::Tensor tensor) {
  KestoTensor result = tags;
  result.tensor = std::move(tensor);
  return result;
}

// Every wrapper here takes the tags of a. A tensor b contributes only its values, so its order,
// colour and range tags are ignored.
KestoTensor operator+(const KestoTensor& a, const KestoTensor& b) { return withTensor(a, a.tensor.add(b.tensor)); }
KestoTensor operator+(const KestoTensor& a, double b) { return withTensor(a, a.tensor.add(b)); }
KestoTensor operator-(const KestoTensor& a, const KestoTensor& b) { return withTensor(a, a.tensor.sub(b.tensor)); }
KestoTensor operator-(const KestoTensor& a, double b) { return withTensor(a, a.tensor.sub(b)); }
KestoTensor operator-(const KestoTensor& a) { return withTensor(a, a.tensor.neg()); }
KestoTensor operator*(const KestoTensor& a, const KestoTensor& b) { return withTensor(a, a.tensor.mul(b.tensor)); }
KestoTensor operator*(const KestoTensor& a, double b) { return withTensor(a, a.tensor.mul(b)); }
KestoTensor operator/(const KestoTensor& a, const KestoTensor& b) { return withTensor(a, a.tensor.div(b.tensor)); }
KestoTensor operator/(const KestoTensor& a, double b) { return withTensor(a, a.tensor.div(b)); }

KestoTensor powTensor(const KestoTensor& t, double exponent) { return withTensor(t, t.tensor.pow(exponent)); }
// Computes 1 - t as t * -1 + 1.
KestoTensor oneMinus(const KestoTensor& t) { return withTensor(t, t.tensor.mul(-1.0).add(1.0)); }
KestoTensor absTensor(const KestoTensor& t) { return withTensor(t, t.tensor.abs()); }
KestoTensor clampTensor(const KestoTensor& t, double min, double max) {
  return withTensor(t, t.tensor.clamp(min, max));
}
// mean yields a 0-dim tensor, yet the result still carries t's order tag.
KestoTensor meanTensor(const KestoTensor& t) { return withTensor(t, t.tensor.mean()); }

namespace {

// Reductions of CUDA tensors run on the CPU.
at::Tensor reduceAll(const at::Tensor& tensor, bool largest) {
  // The CUDA case copies to the CPU, reduces there, and moves the 0-dim result back, so the result
  // is on the input's device either way.
  if (tensor.is_cuda()) {
    const at::Tensor cpu = tensor.cpu();
    return (largest ? cpu.max() : cpu.min()).to(tensor.device());
  }
  return largest ? tensor.max() : tensor.min();
}

}  // namespace

KestoTensor minTensor(const KestoTensor& t) { return withTensor(t, reduceAll(t.tensor, false)); }
KestoTensor maxTensor(const KestoTensor& t) { return withTensor(t, reduceAll(t.tensor, true)); }
KestoTensor contiguousTensor(const KestoTensor& t) { return withTensor(t, t.tensor.contiguous()); }
KestoTensor cloneTensor(const KestoTensor& t) { return withTensor(t, t.tensor.clone()); }

KestoTensor unpremultiply(const KestoTensor& t) {
  using at::indexing::Slice;
  const at::Tensor alpha = t.tensor.index({Slice(), Slice(0, 1)});
  const at::Tensor colour = t.tensor.index({Slice(), Slice(1, 4)});
  // Clamping alpha to at least 0.0001 keeps the division finite, and where alpha is 0 or negative
  // the quotient is replaced by 0. Example: alpha 0.5 and colour 0.25 give 0.5.
  const at::Tensor safe = alpha.clamp(0.0001, 1.0);
  const at::Tensor quotient = colour / safe;
  const at::Tensor kept = at::where(alpha > 0, quotient, at::zeros_like(quotient));
  // The result keeps the input layout: alpha stays at channel 0, followed by the divided colour
  // channels 1..3.
  return withTensor(t, at::cat({alpha, kept}, 1));
}

KestoTensor expandOneDimNeighbours(const KestoTensor& t, int n) {
  // The offsets are built on the tensor's device as the engine's device enum maps it, so the
  // addition needs no device move.
  const auto device = toTorchDevice(fromTorchDeviceType(t.tensor.device().type()));
  // In 64 bits: n + 1 must not overflow for the largest n.
  const at::Tensor offsets =
      at::arange(-int64_t{n}, int64_t{n} + 1, at::TensorOptions().dtype(at::kLong).device(device)).unsqueeze(0);
  // Example for one element: t = [5] with n = 1 becomes [[5]] plus offsets [[-1, 0, 1]], giving
  // [[4, 5, 6]], flattened to [4, 5, 6].
  return withTensor(t, t.tensor.unsqueeze(0).add(offsets).flatten(0, -1));
}

}  // namespace kesto::ml_core
