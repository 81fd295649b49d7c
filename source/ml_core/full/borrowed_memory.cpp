/*
 * Wraps a raw memory object's CPU bytes in a tensor without a copy, ties the object's lifetime to
 * that tensor through a heap-held Borrow context, and recognises such tensors by their storage's
 * deleter so that ownedValue clones only those.
 */
#include "ml_core/full/borrowed_memory.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <ATen/ATen.h>

#include "ml_core/full/type_mapping.h"

namespace kesto::ml_core {

namespace {

struct Borrow {
  std::shared_ptr<const RawMemoryObject> memory;
};

// Also the mark that tells borrowed storage from any other.
void releaseBorrow(void* context) { delete static_cast<Borrow*>(context); }

KestoTensor owned(const KestoTensor& t) { return borrowsMemory(t.tensor) ? withTensor(t, t.tensor.clone()) : t; }

}  // namespace

at::Tensor borrowMemory(std::shared_ptr<const RawMemoryObject> memory) {
  if (!memory || memory->get_device() != CPU) throw std::invalid_argument("only CPU memory can be borrowed");
  const std::vector<int64_t> sizes = memory->get_memory_sizes();
  void* data = memory->get_data_ptr();
  const auto options = at::TensorOptions().dtype(toTorchScalarType(memory->get_type())).device(at::kCPU);
  // The Borrow holds the shared pointer, so the object lives as long as the tensor's storage;
  // releaseBorrow deletes it when that storage is freed.
  auto* context = new Borrow{std::move(memory)};
  return at::for_blob(data, sizes).context(context, &releaseBorrow).options(options).make_tensor();
}

bool borrowsMemory(const at::Tensor& tensor) {
  // A view shares its base's storage, so the deleter check finds borrowed views too.
  return tensor.defined() && tensor.has_storage() && tensor.storage().data_ptr().get_deleter() == &releaseBorrow;
}

KestoIValue ownedValue(const KestoIValue& value) {
  if (value.holds_tensor()) return owned(value.get_tensor());
  if (!value.holds_tensor_list()) return value;
  std::vector<KestoTensor> list = value.get_tensor_list();
  for (auto& t : list) t = owned(t);
  return list;
}

}  // namespace kesto::ml_core
