/*
 * Loads an image file when the node's element options are built and turns it into a tensor when
 * the node runs. load_image decodes the file into a three-channel 8-bit matrix, scales it to
 * floats in 0..1, reorders it to RGB, and stores the matrix, its colour format and its description
 * in the node; run only wraps the stored matrix.
 */
#include "computation_graph/nodes/full/from_image_file_op.h"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/type_mapping.h"

namespace kesto {

void FromImageFileOp::load_image() {
  const cv::Mat read = cv::imread(path.value, cv::IMREAD_COLOR);
  // An unreadable file would otherwise pass as an empty image.
  if (read.empty()) {
    Logging::logger.log(Logging::err, "cannot read image file {}", path.value);
    throw std::runtime_error("cannot read image file " + path.value);
  }
  read.convertTo(mat.value, CV_32F, 1.0 / 255.0);
  cv::cvtColor(mat.value, mat.value, cv::COLOR_BGR2RGB);
  color_format.value = ml_core::RGB;
  const std::vector<int64_t> sizes = {1, mat.value.channels(), mat.value.rows, mat.value.cols};
  *element_options.mutable_meta_tensor() = *make_element_options(
      sizes, ml_core::cvDepthToDataType(mat.value.depth()), color_format.value, ml_core::ZERO_TO_ONE);
}

NodeRunResult FromImageFileOp::run() {
  ml_core::KestoTensor tensor = ml_core::cvMatToTensor(mat.value, color_format.value);
  // cvMatToTensor takes no range argument, so the 0..1 range that load_image produced is set here.
  tensor.value_range = ml_core::ZERO_TO_ONE;
  return {0, ml_core::KestoIValue(tensor)};
}

}  // namespace kesto

KESTO_REGISTER_NODE(FromImageFileOp);
