// Graph-building class of the image-file source node (libengine_full only).
#pragma once

#include <string>

#include "computation_graph/ops/base_op.h"

namespace kesto::ops {

// Reads the image now; a file that cannot be read is refused.
class FromImageFileOp : public BaseOp {
 public:
  explicit FromImageFileOp(std::string path);
};

}  // namespace kesto::ops
