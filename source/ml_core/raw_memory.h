// Blocks of tensor or pixel bytes that cross between host and engine, with
// their description. Shared by both engine libraries: no tensor-library or
// OpenCV type appears here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ml_core/kesto_hash.h"
#include "ml_core/tags.h"

namespace kesto {

class RawMemoryMetadata {
 public:
  RawMemoryMetadata() = default;
  RawMemoryMetadata(ml_core::OrderEnum order, ml_core::DataTypeEnum type, ml_core::ColorFormatEnum color_format,
                    ml_core::ValueRangeEnum value_range, std::vector<int64_t> memory_sizes, ml_core::KestoHash hash,
                    ml_core::DeviceEnum device);

  ml_core::OrderEnum get_order() const { return order; }
  ml_core::DataTypeEnum get_type() const { return type; }
  ml_core::ColorFormatEnum get_color_format() const { return color_format; }
  ml_core::ValueRangeEnum get_value_range() const { return value_range; }
  ml_core::DeviceEnum get_device() const { return device; }
  std::vector<int64_t> get_memory_sizes() const { return memory_sizes; }
  ml_core::KestoHash get_hash() const { return hash; }

  void set_hash(ml_core::KestoHash new_hash) { hash = new_hash; }
  void set_memory_sizes(std::vector<int64_t> sizes) { memory_sizes = std::move(sizes); }

  // Bytes of a block: the product of the sizes times the element size, in
  // 64 bits. Negative sizes and products that overflow are refused
  // (std::invalid_argument).
  static int64_t calc_memory_size(const std::vector<int64_t>& sizes, ml_core::DataTypeEnum type);
  int64_t get_memory_size() const { return calc_memory_size(memory_sizes, type); }

 private:
  ml_core::OrderEnum order = ml_core::UNKNOWN_ORDER;
  ml_core::DataTypeEnum type = ml_core::FLOAT_32;
  ml_core::ColorFormatEnum color_format = ml_core::ARBITRARY_CHANNELS;
  ml_core::ValueRangeEnum value_range = ml_core::UNKNOWN_VALUE_RANGE;
  std::vector<int64_t> memory_sizes;
  ml_core::KestoHash hash;
  ml_core::DeviceEnum device = ml_core::CPU;
};

class RawMemoryObjectImpl;

// Either refers to bytes that belong to somebody else (which must outlive it)
// or owns a copy of them.
class RawMemoryObject {
 public:
  RawMemoryObject();
  // Without a hash, CPU bytes are hashed together with their sizes, type,
  // order, colour format and value range; other memory needs a hash.
  // Sizes are checked here even when nothing is copied, and null data for a
  // block of one or more bytes is refused (std::invalid_argument).
  RawMemoryObject(void* data, ml_core::DataTypeEnum type, ml_core::ColorFormatEnum color_format,
                  std::vector<int64_t> sizes, ml_core::OrderEnum order, ml_core::ValueRangeEnum value_range,
                  ml_core::DeviceEnum device, std::optional<ml_core::KestoHash> hash, bool copy_memory);
  // The metadata's hash is taken as it is.
  RawMemoryObject(void* data, RawMemoryMetadata metadata, bool copy_memory);

  // A copy of an owning object owns a copy of the bytes; a copy of a
  // non-owning one refers to the same bytes.
  RawMemoryObject(const RawMemoryObject& other);
  RawMemoryObject& operator=(const RawMemoryObject& other);
  // The source is left empty: only destruction or assignment remain valid.
  RawMemoryObject(RawMemoryObject&& other) noexcept;
  RawMemoryObject& operator=(RawMemoryObject&& other) noexcept;
  ~RawMemoryObject();

  RawMemoryMetadata get_meta_data() const;
  void* get_data_ptr() const;
  ml_core::OrderEnum get_order() const;
  ml_core::DeviceEnum get_device() const;
  ml_core::DataTypeEnum get_type() const;
  ml_core::KestoHash get_hash() const;
  ml_core::ColorFormatEnum get_color_format() const;
  ml_core::ValueRangeEnum get_value_range() const;
  std::vector<int64_t> get_memory_sizes() const;
  int64_t get_memory_size() const;
  bool has_ownership() const;

  // Equal tags and sizes and element-wise equal values (INT_32, FLOAT_32,
  // SHORT, INT_64, FLOAT_64; std::runtime_error for other types).
  bool is_similar(const RawMemoryObject& other) const;

  RawMemoryObjectImpl* get_impl() const { return impl_; }

 private:
  RawMemoryObjectImpl* impl_;
};

// Status (0: memory delivered, anything else a failure the caller reports)
// and the memory.
using RawMemoryFetchResult = std::pair<int, std::shared_ptr<RawMemoryObject>>;

// The host's deferred source of a memory block. Owned through shared
// pointers made for the concrete class, hence no virtual destructor.
class RawMemoryFetcher {
 public:
  virtual std::pair<int, std::shared_ptr<RawMemoryObject>> fetch() = 0;
  // What fetch will deliver, without fetching.
  virtual std::shared_ptr<RawMemoryMetadata> get_metadata() = 0;
  virtual std::string to_string() = 0;
  virtual bool query_flag() = 0;
  virtual int query_number() = 0;

 protected:
  ~RawMemoryFetcher() = default;
};

// Stands in for a host fetcher in a graph read back from its serialised form:
// it can describe the memory, never fetch it.
class DeserializedRawMemoryFetcher final : public RawMemoryFetcher {
 public:
  explicit DeserializedRawMemoryFetcher(RawMemoryMetadata metadata);
  std::pair<int, std::shared_ptr<RawMemoryObject>> fetch() override;
  std::shared_ptr<RawMemoryMetadata> get_metadata() override;
  std::string to_string() override;
  bool query_flag() override;
  int query_number() override;

 private:
  RawMemoryMetadata metadata_;
};

}  // namespace kesto
