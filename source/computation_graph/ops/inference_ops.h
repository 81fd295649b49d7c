// Graph-building class of the inference node.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "computation_graph/ops/base_op.h"
#include "ml_core/inference_args.h"

namespace kesto::ops {

// Runs the model whose file is `model_bytes` on the values of `inputs` and
// yields its output `return_index`. A payload stored beside the model file
// is looked up in `payload_folder`.
class InferenceOp : public BaseOp {
 public:
  InferenceOp(std::vector<char> model_bytes, std::vector<std::shared_ptr<BaseOp>> inputs,
              ml_core::InferenceArgsCollection inference_args, int return_index, std::string payload_folder);
  InferenceOp(const InferenceOp& other);
  ~InferenceOp();
};

}  // namespace kesto::ops
