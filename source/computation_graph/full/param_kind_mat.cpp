/*
 * Hashes, compares and moves image matrices through protobuf messages as node parameters. Hashing
 * feeds only pixel bytes and skips the gaps between the rows of a view. Writing fills a
 * model_graph.CvMat field through reflection with the header values and the pixels packed row
 * after row. Reading checks size and type against the data length, then copies the pixels, so the
 * returned matrix never points into the message.
 */
#include "computation_graph/full/param_kind_mat.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "logsink/logger.h"
#include "source/computation_graph/schema/graph.pb.h"

namespace kesto {

void mix_member_into_hash(ml_core::KestoHash& hash, const cv::Mat& mat) {
  if (mat.empty()) return;
  const std::size_t element = mat.elemSize();
  // A continuous matrix is hashed in one call. A 2-D view is hashed row by row without the gaps;
  // for example, a 3x4 CV_8UC3 view gives 3 runs of 12 bytes. Any other matrix is cloned into
  // continuous storage first.
  if (mat.isContinuous()) {
    ml_core::mixDataIntoHash(mat.ptr(), mat.total() * element, hash);
  } else if (mat.dims == 2) {
    for (int row = 0; row < mat.rows; ++row) {
      ml_core::mixDataIntoHash(mat.ptr(row), static_cast<std::size_t>(mat.cols) * element, hash);
    }
  } else {
    const cv::Mat packed = mat.clone();
    ml_core::mixDataIntoHash(packed.ptr(), packed.total() * element, hash);
  }
}

bool mat_equal(const cv::Mat& a, const cv::Mat& b) {
  // The size of every dimension is compared, so 2x3 and 3x2 differ even though their totals match.
  if (a.size != b.size || a.type() != b.type()) return false;
  if (a.empty()) return true;
  return cv::norm(a, b, cv::NORM_L1) == 0;
}

namespace param_wire {

bool is_cv_mat_field(const google::protobuf::FieldDescriptor* field) {
  return !field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
         field->message_type() == model_graph::CvMat::descriptor();
}

void write_cv_mat(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                  const cv::Mat& mat) {
  auto* out = google::protobuf::DynamicCastToGenerated<model_graph::CvMat>(
      message.GetReflection()->MutableMessage(&message, field));
  if (!out) throw std::logic_error("image matrix field is not a model_graph.CvMat");
  // A matrix without dimensions leaves the created field with all its members at their defaults.
  if (mat.dims == 0) return;
  const std::size_t element = mat.elemSize();
  out->set_elemsize(static_cast<int64_t>(element));
  out->set_cols(mat.cols);
  out->set_rows(mat.rows);
  // The low 12 bits of flags hold the type, that is, depth and channel count.
  out->set_elemtype(mat.flags & 0xfff);
  const cv::Mat packed = mat.isContinuous() ? mat : mat.clone();
  // The data length is rows times cols times element size; for example, 2x3 CV_32FC1 gives 24
  // bytes.
  out->set_data(reinterpret_cast<const char*>(packed.ptr()),
                static_cast<std::size_t>(mat.rows) * static_cast<std::size_t>(mat.cols) * element);
}

cv::Mat read_cv_mat(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field) {
  const auto* in =
      google::protobuf::DynamicCastToGenerated<model_graph::CvMat>(&message.GetReflection()->GetMessage(message, field));
  if (!in) throw std::logic_error("image matrix field is not a model_graph.CvMat");
  // Each field is narrowed to 32 bits, and the checks below test the narrowed value.
  const int64_t rows = static_cast<int32_t>(in->rows());
  const int64_t cols = static_cast<int32_t>(in->cols());
  const int type = static_cast<int32_t>(in->elemtype());
  if (rows < 0 || cols < 0 || type < 0 || type >= CV_DEPTH_MAX * CV_CN_MAX) {
    throw std::runtime_error("image matrix with invalid size or type");
  }
  const int64_t element = CV_ELEM_SIZE(type);
  // The product is formed in 128 bits, so it cannot wrap before the comparison. For example,
  // 1000x1000 CV_8UC3 needs 3,000,000 bytes, and any bytes beyond that are ignored.
  const auto needed = static_cast<unsigned __int128>(rows) * static_cast<unsigned __int128>(cols) *
                      static_cast<unsigned __int128>(element);
  if (needed > in->data().size()) throw std::runtime_error("image matrix data is shorter than its size and type");
  // A matrix with no rows or no columns is built without reading the data.
  if (rows == 0 || cols == 0) return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), type);
  // The view wraps the message's bytes without copying, and clone gives the returned matrix pixels
  // of its own.
  const cv::Mat view(static_cast<int>(rows), static_cast<int>(cols), type, const_cast<char*>(in->data().data()));
  return view.clone();
}

}  // namespace param_wire

}  // namespace kesto
