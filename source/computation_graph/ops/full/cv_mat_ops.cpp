/*
 * Wraps a cv::Mat in a graph handle by moving it into the node factory.
 */
#include "computation_graph/ops/full/cv_mat_ops.h"

#include "computation_graph/nodes/full/from_cv_mat_op.h"

namespace kesto::ops {

FromCVMatOp::FromCVMatOp(cv::Mat cv_mat) { node = ::kesto::FromCVMatOp::make<0>(std::move(cv_mat)); }

}  // namespace kesto::ops
