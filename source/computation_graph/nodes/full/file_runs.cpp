// Runs of the file nodes.
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/nodes/file_nodes.h"
#include "computation_graph/nodes/full/input_tensor.h"
#include "image/full/lut_cube.h"
#include "logsink/logger.h"
#include "ml_core/full/cv_bridge.h"
#include "ml_core/full/kesto_tensor.h"

namespace kesto {

using namespace ml_core;

namespace {

[[noreturn]] void refuseImage(const std::string& why, const std::string& path) {
  Logging::logger.log(Logging::err, "{}", "cannot save image");
  // The log line is fixed, while the exception names the path and the reason.
  throw std::runtime_error("cannot save image " + path + ": " + why);
}

}  // namespace

NodeRunResult FromSavedFileOp::run() { return {0, KestoTensor(file_name.value, saved_hash.value)}; }

NodeRunResult SaveToFileOp::run() {
  const KestoTensor tensor = input_tensor(input.value);
  KestoTensor::save(tensor, filename.value, saved_hash.value);
  return {0, tensor};
}

NodeRunResult SaveLUTCubeOp::run() {
  // The node saves a clone of the table and yields an empty KestoIValue, not a tensor.
  const KestoTensor table = cloneTensor(input_tensor(input.value));
  saveLutCube(path.value, table.tensor, size.value);
  return {0, KestoIValue()};
}

NodeRunResult SaveImageOp::run() {
  const KestoTensor tensor = toType(input_tensor(input.value), FLOAT_32);
  double scale = 1.0;
  // Files are written in 0..255: a 0..1 image is multiplied by 255 once it is a cv::Mat, a 0..255
  // image is written as it is, and any other range is refused before anything is written.
  if (tensor.value_range == ZERO_TO_ONE) {
    scale = 255.0;
  } else if (tensor.value_range != ZERO_TO_255) {
    refuseImage("its value range is neither 0..1 nor 0..255", filename.value);
  }
  cv::Mat mat = tensorToCvMat(tensor);
  // cv::imwrite takes BGR channel order, so RGB images are swapped; other formats are written as
  // they are.
  if (tensor.color_format == RGB) cv::cvtColor(mat, mat, cv::COLOR_RGB2BGR);
  if (scale != 1.0) mat *= scale;
  bool written = false;
  // imwrite can throw or return false, and both end in the same refusal.
  try {
    written = cv::imwrite(filename.value, mat);
  } catch (const cv::Exception& e) {
    refuseImage(e.what(), filename.value);
  }
  if (!written) refuseImage("the file could not be written", filename.value);
  return {0, tensor};
}

}  // namespace kesto
