// Graph-building classes of the file nodes and the debugging nodes. Each
// constructor builds one node and leaves the object as a handle that holds it.
#pragma once

#include <memory>
#include <string>

#include "computation_graph/ops/base_op.h"
#include "ml_core/kesto_hash.h"

namespace kesto::ops {

// Reads the saved tensor now (to describe the node); the handle's hash is
// `hash` itself.
class FromSavedFileOp : public BaseOp {
 public:
  FromSavedFileOp(std::string file_name, ml_core::KestoHash hash);
};

class SaveToFileOp : public BaseOp {
 public:
  SaveToFileOp(const std::shared_ptr<BaseOp>& input, std::string filename, ml_core::KestoHash hash);
};

class SaveLUTCubeOp : public BaseOp {
 public:
  SaveLUTCubeOp(const std::shared_ptr<BaseOp>& input, std::string path, int size);
};

class SaveImageOp : public BaseOp {
 public:
  SaveImageOp(const std::shared_ptr<BaseOp>& input, std::string filename);
};

class DebugValueOp : public BaseOp {
 public:
  DebugValueOp(const std::shared_ptr<BaseOp>& op, std::string string);
};

class DebugImageOp : public BaseOp {
 public:
  DebugImageOp(const std::shared_ptr<BaseOp>& op, std::string string);
};

}  // namespace kesto::ops
