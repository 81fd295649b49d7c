#include "computation_graph/nodes/full/from_cv_mat_op.h"

#include <stdexcept>

#include "logsink/logger.h"

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/type_mapping.h"

namespace kesto {

void FromCVMatOp::init_element_options() {
  const cv::Mat& mat = cv_mat.value;
  // Rows, columns and channels describe an image; more dimensions would be
  // described as an image of unknown size and read as one.
  if (mat.dims > 2) {
    Logging::logger.log(4, "image matrix of {} dimensions, only 2 are supported", mat.dims);
    throw std::invalid_argument("image matrix has more than two dimensions");
  }
  const auto type = ml_core::cvDepthToDataType(mat.depth());
  const std::vector<int64_t> sizes = {1, mat.channels(), mat.rows, mat.cols};
  *element_options.mutable_meta_tensor() =
      *make_element_options(sizes, type, ml_core::ARBITRARY_CHANNELS, ml_core::UNKNOWN_VALUE_RANGE);
}

NodeRunResult FromCVMatOp::run() {
  return {0, ml_core::KestoIValue(ml_core::cvMatToTensor(cv_mat.value, ml_core::ARBITRARY_CHANNELS))};
}

}  // namespace kesto

KESTO_REGISTER_NODE(FromCVMatOp);
