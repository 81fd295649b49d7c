// The image-matrix value node (libengine_full only). It shares the pixel
// buffer of the matrix it was given, so it reads the caller's pixels as they
// are when it is hashed, serialised or run.
#pragma once

#include <opencv2/core/mat.hpp>

#include "computation_graph/full/param_kind_mat.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"

namespace kesto {

class FromCVMatOp final : public Node<FromCVMatOp, model_graph_nodes::FromCVMatOp> {
 public:
  Param<cv::Mat> cv_mat;

  static constexpr auto params() { return param_list(&Self::cv_mat); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::cv_mat)); }
  // A BCHW meta tensor {1, channels, rows, cols} of the matrix's element type.
  void init_element_options();
  KESTO_NODE_RUN;
};

}  // namespace kesto
