/*
 * Describes blocks of tensor bytes and holds them either borrowed or owned. A RawMemoryObject
 * points to a heap RawMemoryObjectImpl that carries the data pointer, the metadata and the
 * ownership flag. Copying an owning impl copies its bytes through copy_from_device; copying a
 * borrowing one shares the pointer. The constructors refuse CUDA devices and null data, size the
 * block through calc_memory_size, and hash CPU bytes together with their description when no hash
 * is given. memoryTakingBytes and memoryTakingBlock build a default object and move an owning impl
 * into it. DeserializedRawMemoryFetcher can describe memory but throws when asked to fetch it.
 */
#include "ml_core/raw_memory.h"
#include "ml_core/taken_memory.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>

#include <fmt/ranges.h>

#include "logsink/logger.h"
#include "ml_core/layout.h"
#include "platform/memory.h"

namespace kesto {

using namespace ml_core;

RawMemoryMetadata::RawMemoryMetadata(OrderEnum order_, DataTypeEnum type_, ColorFormatEnum color_format_,
                                     ValueRangeEnum value_range_, std::vector<int64_t> memory_sizes_,
                                     KestoHash hash_, DeviceEnum device_)
    : order(order_),
      type(type_),
      color_format(color_format_),
      value_range(value_range_),
      memory_sizes(std::move(memory_sizes_)),
      hash(hash_),
      device(device_) {}

int64_t RawMemoryMetadata::calc_memory_size(const std::vector<int64_t>& sizes, DataTypeEnum type) {
  // The product starts from the element size, so empty sizes give the size of one element. With a
  // 4-byte element, sizes {2, 3} give 4 * 2 * 3 = 24.
  int64_t bytes = elementSize(type);
  for (int64_t size : sizes) {
    // __builtin_mul_overflow stores the product in `bytes` and reports overflow by returning true,
    // so negative sizes and overflow share one refusal.
    if (size < 0 || __builtin_mul_overflow(bytes, size, &bytes)) {
      Logging::logger.log(Logging::err, "memory sizes {} of {} give no byte count", sizes, dataTypeName(type));
      throw std::invalid_argument("memory sizes out of range");
    }
  }
  return bytes;
}

// The record behind a RawMemoryObject.
class RawMemoryObjectImpl {
 public:
  RawMemoryObjectImpl() = default;

  RawMemoryObjectImpl(void* data_, RawMemoryMetadata metadata_, bool owning_)
      : data(data_), metadata(std::move(metadata_)), owning(owning_) {}

  // `data` points into the string's buffer, and moving the unique_ptr later never moves that
  // string, so the pointer stays valid as long as `taken` lives.
  RawMemoryObjectImpl(std::unique_ptr<std::string> bytes, RawMemoryMetadata metadata_)
      : data(bytes->data()), metadata(std::move(metadata_)), owning(true), taken(std::move(bytes)) {}

  // `taken` is never copied: an owning source is copied into a fresh block, so the copy is freed
  // through release_memory instead.
  RawMemoryObjectImpl(const RawMemoryObjectImpl& other) : metadata(other.metadata), owning(other.owning) {
    data = other.owning ? copyOwned(other) : other.data;
  }

  RawMemoryObjectImpl& operator=(const RawMemoryObjectImpl& other) {
    if (this == &other) return *this;
    // The copy is made before release, so a failing copy leaves this object unchanged.
    void* fresh = other.owning ? copyOwned(other) : other.data;
    release();
    data = fresh;
    owning = other.owning;
    metadata = other.metadata;
    return *this;
  }

  // The source keeps its owning flag but loses its data and its string, so its later release frees
  // nothing.
  RawMemoryObjectImpl(RawMemoryObjectImpl&& other) noexcept
      : data(std::exchange(other.data, nullptr)),
        metadata(std::move(other.metadata)),
        owning(other.owning),
        taken(std::move(other.taken)) {}

  RawMemoryObjectImpl& operator=(RawMemoryObjectImpl&& other) noexcept {
    if (this == &other) return *this;
    release();
    data = std::exchange(other.data, nullptr);
    owning = other.owning;
    metadata = std::move(other.metadata);
    taken = std::move(other.taken);
    return *this;
  }

  ~RawMemoryObjectImpl() { release(); }

  // Only CUDA is refused here; every other device passes.
  static bool is_supported_device(DeviceEnum device) {
    if (device == CUDA) {
      Logging::logger.log(Logging::err, "{}", "trying to use cuda memory in non-cuda build");
      return false;
    }
    return true;
  }

  // Null counts as nothing to free. Memory off the CPU is not freed, and false reports this.
  static bool release_memory(void* memory, DeviceEnum device) {
    if (memory == nullptr) return true;
    if (device != CPU) {
      Logging::logger.log(Logging::err, "cannot delete memory on {}", deviceName(device));
      return false;
    }
    platform::release_block(memory);
    return true;
  }

  // Returns nullopt for memory off the CPU; callers use .value(), which turns that into
  // std::bad_optional_access.
  static std::optional<char*> copy_from_device(const void* source, int64_t length, DeviceEnum device) {
    Logging::logger.log(Logging::trace, "mem is on {}", deviceName(device));
    if (device != CPU) {
      Logging::logger.log(Logging::err, "cannot copy from device {}", static_cast<int>(device));
      return std::nullopt;
    }
    char* copy = static_cast<char*>(platform::allocate_block(static_cast<size_t>(length)));
    // memcpy is skipped for zero bytes, so a null source of an empty block is never read.
    if (length > 0) std::memcpy(copy, source, static_cast<size_t>(length));
    return copy;
  }

  void* data = nullptr;
  RawMemoryMetadata metadata;
  bool owning = false;
  // An owning object's bytes when they were taken over from a string instead
  // of copied into a block.
  std::unique_ptr<std::string> taken;

 private:
  // The copy takes its length and device from the source's metadata.
  static char* copyOwned(const RawMemoryObjectImpl& other) {
    return copy_from_device(other.data, other.metadata.get_memory_size(), other.metadata.get_device()).value();
  }

  // Bytes taken from a string are freed by dropping the string, a copied block through
  // release_memory, and borrowed data is only forgotten.
  void release() {
    if (taken) {
      taken.reset();
    } else if (owning) {
      release_memory(data, metadata.get_device());
    }
    data = nullptr;
  }
};

namespace {

void refuseCuda(DeviceEnum device) {
  // The refusal is a plain std::exception carrying no message; the reason is in the log.
  if (!RawMemoryObjectImpl::is_supported_device(device)) throw std::exception();
}

// A block of one or more bytes needs an address; nothing may read through null.
void refuseNullData(const void* data, int64_t bytes) {
  if (data != nullptr || bytes == 0) return;
  Logging::logger.log(Logging::err, "memory object of {} bytes has no data", bytes);
  throw std::invalid_argument("memory object without data");
}

// Two blocks with equal bytes but another shape, type, order, colour format
// or value range must not share a hash (and so a cached result).
KestoHash hashOf(const void* data, const RawMemoryMetadata& metadata, int64_t bytes) {
  // The hash starts at zero, then mixes the bytes, the sizes and four tags in a fixed order;
  // changing that order changes every hash.
  KestoHash hash(0, 0, 0, 0);
  mixDataIntoHash(data, static_cast<unsigned long>(bytes), hash);
  const std::vector<int64_t> sizes = metadata.get_memory_sizes();
  mixDataIntoHash(sizes.data(), sizes.size() * sizeof(int64_t), hash);
  // Each tag is mixed as a 32-bit integer.
  const int32_t tags[] = {metadata.get_type(), metadata.get_order(), metadata.get_color_format(),
                          metadata.get_value_range()};
  mixDataIntoHash(tags, sizeof tags, hash);
  return hash;
}

}  // namespace

RawMemoryObject::RawMemoryObject() : impl_(new RawMemoryObjectImpl()) {}

RawMemoryObject::RawMemoryObject(void* data, DataTypeEnum type, ColorFormatEnum color_format,
                                 std::vector<int64_t> sizes, OrderEnum order, ValueRangeEnum value_range,
                                 DeviceEnum device, std::optional<KestoHash> hash, bool copy_memory)
    : impl_(nullptr) {
  // CUDA is refused before any metadata or hash is built.
  refuseCuda(device);
  // The zero hash is only a placeholder; it is replaced below or the constructor throws.
  RawMemoryMetadata metadata(order, type, color_format, value_range, std::move(sizes), KestoHash(0, 0, 0, 0),
                             device);
  // calc_memory_size checks the sizes here even when nothing is copied.
  const int64_t bytes = metadata.get_memory_size();
  refuseNullData(data, bytes);
  if (hash) {
    metadata.set_hash(*hash);
  } else if (device == CPU) {
    // The hash is computed from the caller's bytes, before any copy is made.
    metadata.set_hash(hashOf(data, metadata, bytes));
  } else {
    // Every node hash mixes this one: an all-zero stand-in would let
    // different blocks share cached results.
    Logging::logger.log(Logging::err, "{}", "cannot create hash from non-cpu memory");
    throw std::invalid_argument("memory that is not on the CPU needs a hash");
  }
  void* address = data;
  if (copy_memory) {
    Logging::logger.log(Logging::trace, "{}", "copy memory...");
    address = RawMemoryObjectImpl::copy_from_device(data, bytes, device).value();
  }
  // copy_memory also decides ownership: only a copied block is freed with the object.
  impl_ = new RawMemoryObjectImpl(address, std::move(metadata), copy_memory);
}

RawMemoryObject::RawMemoryObject(void* data, RawMemoryMetadata metadata, bool copy_memory) : impl_(nullptr) {
  refuseCuda(metadata.get_device());
  const int64_t bytes = metadata.get_memory_size();
  refuseNullData(data, bytes);
  void* address = data;
  if (copy_memory) {
    Logging::logger.log(Logging::trace, "{}", "copy memory xxx...");
    address = RawMemoryObjectImpl::copy_from_device(data, bytes, metadata.get_device()).value();
  }
  // This is logged at info level whether or not a copy was made.
  Logging::logger.log(Logging::info, "{}", "mem copied");
  impl_ = new RawMemoryObjectImpl(address, std::move(metadata), copy_memory);
}

std::shared_ptr<RawMemoryObject> memoryTakingBytes(std::string&& bytes, RawMemoryMetadata metadata) {
  refuseCuda(metadata.get_device());
  if (metadata.get_device() != CPU) throw std::invalid_argument("only CPU memory can take over a string's bytes");
  // The string may be longer than the block: metadata of 24 bytes accepts a 32-byte string and
  // describes only its first 24 bytes. The cast is sound because calc_memory_size never returns a
  // negative count.
  if (static_cast<uint64_t>(metadata.get_memory_size()) > bytes.size()) {
    throw std::invalid_argument("memory object of " + std::to_string(metadata.get_memory_size()) +
                                " bytes cannot take over " + std::to_string(bytes.size()) + " bytes");
  }
  // The default object's empty impl is replaced by move assignment, which first releases it.
  auto memory = std::make_shared<RawMemoryObject>();
  *memory->get_impl() = RawMemoryObjectImpl(std::make_unique<std::string>(std::move(bytes)), std::move(metadata));
  return memory;
}

std::shared_ptr<RawMemoryObject> memoryTakingBlock(void* block, RawMemoryMetadata metadata) {
  refuseCuda(metadata.get_device());
  if (metadata.get_device() != CPU) throw std::invalid_argument("only CPU memory can take over a block");
  // The block is later freed with platform::release_block, so it must be a block that function can
  // free.
  refuseNullData(block, metadata.get_memory_size());
  auto memory = std::make_shared<RawMemoryObject>();
  *memory->get_impl() = RawMemoryObjectImpl(block, std::move(metadata), true);
  return memory;
}

RawMemoryObject::RawMemoryObject(const RawMemoryObject& other) : impl_(new RawMemoryObjectImpl(*other.impl_)) {}

// The new impl is built before the old one is deleted, so a failing copy leaves this object
// intact.
RawMemoryObject& RawMemoryObject::operator=(const RawMemoryObject& other) {
  if (this == &other) return *this;
  RawMemoryObjectImpl* fresh = new RawMemoryObjectImpl(*other.impl_);
  delete impl_;
  impl_ = fresh;
  return *this;
}

// The source keeps a null impl; its getters would dereference null.
RawMemoryObject::RawMemoryObject(RawMemoryObject&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

RawMemoryObject& RawMemoryObject::operator=(RawMemoryObject&& other) noexcept {
  if (this == &other) return *this;
  delete impl_;
  impl_ = std::exchange(other.impl_, nullptr);
  return *this;
}

RawMemoryObject::~RawMemoryObject() { delete impl_; }

RawMemoryMetadata RawMemoryObject::get_meta_data() const { return impl_->metadata; }
void* RawMemoryObject::get_data_ptr() const { return impl_->data; }
OrderEnum RawMemoryObject::get_order() const { return impl_->metadata.get_order(); }
DeviceEnum RawMemoryObject::get_device() const { return impl_->metadata.get_device(); }
DataTypeEnum RawMemoryObject::get_type() const { return impl_->metadata.get_type(); }
KestoHash RawMemoryObject::get_hash() const { return impl_->metadata.get_hash(); }
ColorFormatEnum RawMemoryObject::get_color_format() const { return impl_->metadata.get_color_format(); }
ValueRangeEnum RawMemoryObject::get_value_range() const { return impl_->metadata.get_value_range(); }
std::vector<int64_t> RawMemoryObject::get_memory_sizes() const { return impl_->metadata.get_memory_sizes(); }
int64_t RawMemoryObject::get_memory_size() const { return impl_->metadata.get_memory_size(); }
// This is also true for bytes taken over from a string.
bool RawMemoryObject::has_ownership() const { return impl_->owning; }

namespace {

// Elements are compared with ==, so a float NaN never matches itself, while +0 and -0 match.
template <typename T>
bool sameElements(const void* a, const void* b, int64_t count) {
  const T* x = static_cast<const T*>(a);
  const T* y = static_cast<const T*>(b);
  for (int64_t i = 0; i < count; ++i)
    if (!(x[i] == y[i])) return false;
  return true;
}

}  // namespace

bool RawMemoryObject::is_similar(const RawMemoryObject& other) const {
  const RawMemoryMetadata& a = impl_->metadata;
  const RawMemoryMetadata& b = other.impl_->metadata;
  if (a.get_order() != b.get_order() || a.get_type() != b.get_type() ||
      a.get_color_format() != b.get_color_format() || a.get_value_range() != b.get_value_range() ||
      a.get_memory_sizes() != b.get_memory_sizes())
    return false;
  // Blocks without data (default objects) equal only each other.
  if (impl_->data == nullptr || other.impl_->data == nullptr) return impl_->data == other.impl_->data;
  // The byte count checks the sizes; the element count follows from it.
  const int64_t count = RawMemoryMetadata::calc_memory_size(a.get_memory_sizes(), KESTO_BYTE);
  // The element count is the byte count of KESTO_BYTE elements, so each case reads exactly that
  // many values of its type.
  switch (a.get_type()) {
    case INT_32: return sameElements<int32_t>(impl_->data, other.impl_->data, count);
    case FLOAT_32: return sameElements<float>(impl_->data, other.impl_->data, count);
    case SHORT: return sameElements<int16_t>(impl_->data, other.impl_->data, count);
    case INT_64: return sameElements<int64_t>(impl_->data, other.impl_->data, count);
    case FLOAT_64: return sameElements<double>(impl_->data, other.impl_->data, count);
    default: throw std::runtime_error("Unknown datatype!");
  }
}

DeserializedRawMemoryFetcher::DeserializedRawMemoryFetcher(RawMemoryMetadata metadata)
    : metadata_(std::move(metadata)) {}

std::pair<int, std::shared_ptr<RawMemoryObject>> DeserializedRawMemoryFetcher::fetch() {
  // Every call throws: a deserialised graph has no host to fetch from.
  throw std::runtime_error("This opp cannot be run after deserialization!");
}

std::shared_ptr<RawMemoryMetadata> DeserializedRawMemoryFetcher::get_metadata() {
  // Each call returns a new copy of the stored metadata.
  return std::make_shared<RawMemoryMetadata>(metadata_);
}

std::string DeserializedRawMemoryFetcher::to_string() { return "Not printable."; }

// The flag and number answers are fixed: true and 0.
bool DeserializedRawMemoryFetcher::query_flag() { return true; }

int DeserializedRawMemoryFetcher::query_number() { return 0; }

}  // namespace kesto
