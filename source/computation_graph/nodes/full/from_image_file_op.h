// The image-file source node (libengine_full only): reads the file once,
// when it is built, and carries the decoded image. Its hash covers the path
// only; a rebuilt node reads its path again.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

#include "computation_graph/full/param_kind_mat.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/tags.h"

namespace kesto {

class FromImageFileOp final : public Node<FromImageFileOp, model_graph_nodes::FromImageFileOp> {
 public:
  // Filled by load_image without their set flags.
  Param<cv::Mat> mat;
  Param<std::string> path;
  Param<ml_core::ColorFormatEnum> color_format;

  static constexpr auto params() { return param_list(&Self::mat, &Self::path, &Self::color_format); }
  static constexpr auto ctors() { return ctor_list(takes(&Self::path)); }
  void init_element_options() { load_image(); }
  // An RGB float image in 0..1, described as {1, 3, rows, cols}. A file that
  // cannot be read or decoded is refused (std::runtime_error).
  void load_image();
  KESTO_NODE_RUN;
};

}  // namespace kesto
