// Tensors that read a raw memory object's bytes in place.
//
// A source node's value borrows the host's block for the evaluation instead
// of copying it. Such a value must not outlive the evaluation: the host may
// change or free the block afterwards. Values that leave it (the root's
// value, result-cache entries, and whatever a cancelled or failed evaluation
// keeps for the next call) therefore go through ownedValue, which copies
// exactly the tensors that still borrow.
#pragma once

#include <memory>

#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/raw_memory.h"

namespace kesto::ml_core {

// A CPU tensor over the object's bytes, with its sizes and element type; the
// tensor keeps the object alive. The object must hold CPU memory.
at::Tensor borrowMemory(std::shared_ptr<const RawMemoryObject> memory);

// Whether the tensor (or the tensor it is a view of) reads borrowed memory.
bool borrowsMemory(const at::Tensor& tensor);

// The value with every tensor that borrows memory replaced by its own copy
// (same sizes, strides and tags); other values are returned as they are.
KestoIValue ownedValue(const KestoIValue& value);

}  // namespace kesto::ml_core
