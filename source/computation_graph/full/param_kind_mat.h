// Image matrices as node parameters (libengine_full only).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <opencv2/core/mat.hpp>

#include "computation_graph/node_param_kinds.h"

namespace kesto {

// The matrix's pixels, element by element (a view into a larger matrix is
// hashed by its own pixels, row by row); nothing for an empty matrix.
void mix_member_into_hash(ml_core::KestoHash& hash, const cv::Mat& mat);
// Equal size, type and pixels (the L1 norm of the difference is 0);
// matrices of different size or type are unequal.
bool mat_equal(const cv::Mat& a, const cv::Mat& b);

namespace param_wire {
// model_graph.CvMat: rows, cols, element size and type, and the pixels
// row after row without gaps.
void write_cv_mat(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                  const cv::Mat& mat);
// A matrix that owns a copy of the pixels; data shorter than the size and
// type call for, or an invalid size or type, is refused (std::runtime_error).
cv::Mat read_cv_mat(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field);
bool is_cv_mat_field(const google::protobuf::FieldDescriptor* field);
}  // namespace param_wire

template <>
struct ParamKind<cv::Mat> : ValueKind {
  static void mix(ml_core::KestoHash& hash, const cv::Mat& mat) { mix_member_into_hash(hash, mat); }
  static bool equal(const cv::Mat& a, const cv::Mat& b) { return mat_equal(a, b); }
  static bool accepts(const google::protobuf::FieldDescriptor* field) { return param_wire::is_cv_mat_field(field); }
  static void write(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                    const cv::Mat& mat) {
    param_wire::write_cv_mat(message, field, mat);
  }
  static cv::Mat read(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                      const NodeIdMap&) {
    return param_wire::read_cv_mat(message, field);
  }
};

}  // namespace kesto
