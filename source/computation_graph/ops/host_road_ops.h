// Graph-building classes of the host-memory sources, the tag conversions, the
// host-copy preparation and the shape and indexing nodes. Each constructor
// builds one node and leaves the object as a handle that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "computation_graph/ops/base_op.h"
#include "ml_core/kesto_index.h"
#include "ml_core/lab_norms.h"
#include "ml_core/raw_memory.h"
#include "ml_core/tags.h"

namespace kesto::ops {

using Handle = std::shared_ptr<BaseOp>;

// An empty memory object or fetcher is refused.
class FromRawMemoryOp : public BaseOp {
 public:
  // Explicit, so a shared memory object never turns into this op through an implicit conversion.
  explicit FromRawMemoryOp(std::shared_ptr<RawMemoryObject> memory_object);
};

class FromRawMemoryFetcherOp : public BaseOp {
 public:
  FromRawMemoryFetcherOp(std::shared_ptr<RawMemoryFetcher> memory_fetcher, ml_core::DeviceEnum device);
};

class EnsureOrderOp : public BaseOp {
 public:
  EnsureOrderOp(const Handle& input, ml_core::OrderEnum order);
};

class ToTypeOp : public BaseOp {
 public:
  ToTypeOp(const Handle& input, ml_core::DataTypeEnum data_type);
};

class ToDeviceOp : public BaseOp {
 public:
  ToDeviceOp(const Handle& input, ml_core::DeviceEnum device);
};

// Builds a ToValueRangeOp.
class MapToRangeOp : public BaseOp {
 public:
  MapToRangeOp(const Handle& input, ml_core::ValueRangeEnum range);
};

class ToColorOp : public BaseOp {
 public:
  ToColorOp(const Handle& input, ml_core::ColorFormatEnum color_format);
  // Only this overload lets the caller pass LAB norms. The two-argument form takes none.
  ToColorOp(const Handle& input, ml_core::ColorFormatEnum color_format, ml_core::LAB_NORMS lab_norms);
};

class PrepareForHostCopyOP : public BaseOp {
 public:
  // Takes in one call the five tags that ToTypeOp, ToColorOp, EnsureOrderOp, MapToRangeOp and
  // ToDeviceOp each take one of: element type, colour format, order, value range and device.
  PrepareForHostCopyOP(const Handle& input, ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format,
                       ml_core::OrderEnum tensor_order, ml_core::ValueRangeEnum norm, ml_core::DeviceEnum device);
};

class ViewOp : public BaseOp {
 public:
  ViewOp(const Handle& input, std::vector<int64_t> new_sizes, ml_core::OrderEnum order,
         ml_core::ColorFormatEnum color_format);
};

class CatOp : public BaseOp {
 public:
  // The colour format is optional and may be left out. The inputs are shared handles, so one node
  // can feed this op and others at the same time.
  CatOp(const std::vector<Handle>& inputs, int dimension,
        std::optional<ml_core::ColorFormatEnum> color_format = std::nullopt);
};

class IndexOp : public BaseOp {
 public:
  // The index list is taken by value, so a caller can move a built list in without copying it.
  IndexOp(const Handle& input, std::vector<ml_core::KestoIndex> indices,
          std::optional<ml_core::ColorFormatEnum> color_format = std::nullopt);
};

class IndexPutOp : public BaseOp {
 public:
  // The four overloads differ only in the value written: another node's result, or a double, float
  // or int constant. Overload resolution picks by the argument's type. A literal 1 takes the int
  // form, 1.0 the double form and 1.0f the float form, and a short or bool promotes to int.
  IndexPutOp(const Handle& input, std::vector<ml_core::KestoIndex> indices, const Handle& val_p);
  IndexPutOp(const Handle& input, std::vector<ml_core::KestoIndex> indices, double val_d);
  IndexPutOp(const Handle& input, std::vector<ml_core::KestoIndex> indices, float val_f);
  IndexPutOp(const Handle& input, std::vector<ml_core::KestoIndex> indices, int val_i);
};

class BracketsIndexOp : public BaseOp {
 public:
  // Takes a single dimension, unlike IndexOp's list of KestoIndex entries.
  BracketsIndexOp(const Handle& input, int dimension);
};

class RepeatOp : public BaseOp {
 public:
  RepeatOp(const Handle& input, std::vector<int64_t> sizes, ml_core::ColorFormatEnum color_format);
};

class PadOp : public BaseOp {
 public:
  PadOp(const Handle& input, std::vector<int64_t> sizes, ml_core::PADDING_MODE pad_mode);
};

class MakeDivByNumberOp : public BaseOp {
 public:
  MakeDivByNumberOp(const Handle& input, int number);
};

class GridSampleOp : public BaseOp {
 public:
  GridSampleOp(const Handle& input, const Handle& grid);
};

class ExpandOneDimNeighboursOp : public BaseOp {
 public:
  ExpandOneDimNeighboursOp(const Handle& input, int size);
};

class FlipOp : public BaseOp {
 public:
  FlipOp(const Handle& inputs, int dim);
};

}  // namespace kesto::ops
