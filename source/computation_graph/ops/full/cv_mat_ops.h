// Graph-building class of the image-matrix value node (libengine_full only).
#pragma once

#include <opencv2/core/mat.hpp>

#include "computation_graph/ops/base_op.h"

namespace kesto::ops {

// The node shares the matrix's pixel buffer.
class FromCVMatOp : public BaseOp {
 public:
  explicit FromCVMatOp(cv::Mat cv_mat);
};

}  // namespace kesto::ops
