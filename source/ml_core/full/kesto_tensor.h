// The engine's tensor: a tensor of the tensor library with the three tags it
// does not know (dimension order, colour format, value range). Element type,
// sizes and device are always read from the tensor itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "ml_core/kesto_hash.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

class KestoTensor {
 public:
  // The tensor library's undefined tensor.
  KestoTensor() = default;

  // Wraps `tensor` (no copy). Unless `order` is UNKNOWN_ORDER the tensor's
  // rank must be the order's dimension count.
  KestoTensor(at::Tensor tensor, OrderEnum order, ColorFormatEnum color_format, ValueRangeEnum value_range);

  // A tensor holding its own copy of the block at `data`; the caller may free
  // the block as soon as this returns.
  KestoTensor(void* data, std::vector<int64_t> sizes, OrderEnum order, DeviceEnum device, DataTypeEnum type,
              ColorFormatEnum color_format, ValueRangeEnum value_range);

  // A saved tensor file (tensor_file.cpp): the file at `path`, unscrambled
  // with the key of `hash`, its tags restored, on the CPU. A file that is
  // missing fails with std::bad_optional_access; one that does not
  // unscramble, does not parse or whose archive disagrees with its element
  // type and sizes with std::runtime_error naming the path.
  KestoTensor(std::string path, KestoHash hash);
  // Writes `tensor` as a saved tensor file, creating missing folders. Fails
  // with std::runtime_error naming the path when the file is not written.
  static void save(const KestoTensor& tensor, std::string path, KestoHash hash);

  std::vector<int64_t> get_sizes() const;
  DeviceEnum get_device() const;
  DataTypeEnum get_type() const;
  OrderEnum get_order() const { return order; }
  ColorFormatEnum get_color_format() const { return color_format; }
  ValueRangeEnum get_value_range() const { return value_range; }
  // Relabels the value range; the values are not touched.
  void set_value_range(ValueRangeEnum range) { value_range = range; }
  int64_t get_height() const;
  int64_t get_width() const;

  at::Tensor tensor;
  OrderEnum order = UNKNOWN_ORDER;
  ColorFormatEnum color_format = ARBITRARY_CHANNELS;
  ValueRangeEnum value_range = UNKNOWN_VALUE_RANGE;
};

DataTypeEnum scalarTypeToDataType(c10::ScalarType type);

// The one element-type conversion of the engine. SHORT tensors are int16
// tensors holding unsigned 16-bit patterns: out of SHORT the bits are read as
// unsigned (int32 & 0xFFFF); into SHORT values are clamped to [0, 65535] and
// then narrowed. Every other pair is the tensor library's plain conversion
// (no copy when the type already matches).
at::Tensor castElements(const at::Tensor& tensor, DataTypeEnum type);

// Device and element-type moves; each returns a new KestoTensor with the tags
// of its argument. A move to MPS fails when the Metal backend is missing.
KestoTensor toDevice(const KestoTensor& t, DeviceEnum device);
KestoTensor toCpu(const KestoTensor& t);
KestoTensor toType(const KestoTensor& t, DataTypeEnum type);

// `tensor` with the tags (order, colour format, value range) of `tags`.
KestoTensor withTensor(const KestoTensor& tags, at::Tensor tensor);

// Thin wrappers: the tensor library's operation, the tags of the (first)
// tensor argument.
KestoTensor operator+(const KestoTensor& a, const KestoTensor& b);
KestoTensor operator+(const KestoTensor& a, double b);
KestoTensor operator-(const KestoTensor& a, const KestoTensor& b);
KestoTensor operator-(const KestoTensor& a, double b);
KestoTensor operator-(const KestoTensor& a);
KestoTensor operator*(const KestoTensor& a, const KestoTensor& b);
KestoTensor operator*(const KestoTensor& a, double b);
KestoTensor operator/(const KestoTensor& a, const KestoTensor& b);
KestoTensor operator/(const KestoTensor& a, double b);
KestoTensor powTensor(const KestoTensor& t, double exponent);
KestoTensor oneMinus(const KestoTensor& t);
KestoTensor absTensor(const KestoTensor& t);
KestoTensor clampTensor(const KestoTensor& t, double min, double max);
KestoTensor meanTensor(const KestoTensor& t);
KestoTensor minTensor(const KestoTensor& t);
KestoTensor maxTensor(const KestoTensor& t);
KestoTensor contiguousTensor(const KestoTensor& t);
KestoTensor cloneTensor(const KestoTensor& t);

// Divides the colour channels 1..3 of a BCHW ARGB-like tensor by its alpha
// channel 0; pixels with alpha 0 get colour 0.
KestoTensor unpremultiply(const KestoTensor& t);

// Every element v becomes v - n, ..., v + n, flattened.
KestoTensor expandOneDimNeighbours(const KestoTensor& t, int n);

}  // namespace kesto::ml_core
