#include "computation_graph/nodes/inference_node.h"
#include "logsink/logger.h"
#include "models/full/model_server.h"

namespace kesto {

namespace {
using Logging::logger;
}

const ml_core::KestoHash& InferenceOp::model_digest() {
  if (!digest_known) {
    digest = ml_core::model_digest(model_bytes.value);
    digest_known = true;
  }
  return digest;
}

ml_core::KestoHash InferenceOp::inference_input_hash() {
  ml_core::KestoHash hash;
  ml_core::KestoHash::mix_string_into_hash(hash, model_ident.value);
  // Two model files may carry one name: the file's digest and the folder of
  // a payload beside it tell them apart.
  ml_core::mixHashIntoHash(model_digest(), hash);
  ml_core::mixCharsIntoHash(payload_folder.value, hash);
  for (const auto& input : inputs.value) {
    if (!input) {
      logger.log(4, "{}", "cannot calculate hash on null node");
      throw std::exception();
    }
    ml_core::mixHashIntoHash(input->hash(), hash);
  }
  ml_core::mixHashIntoHash(ml_core::hashInferenceArgs(inference_args.value), hash);
  return hash;
}

void InferenceOp::evaluate_cached() {
  auto cached = lookup_cached_value(return_index.value, inference_input_hash());
  if (!cached) return;
  logger.log(2, "put model cache result to eval with type {}", cached->value_type_name());
  set_value(std::move(*cached));
}

NodeRunResult InferenceOp::run() {
  auto& server = *workload_management::get_model_server().get();
  const auto key = server.load_model_bytes(model_bytes.value, payload_folder.value, model_digest());
  const ml_core::KestoHash hash = inference_input_hash();
  std::vector<ml_core::KestoIValue> values = get_values(inputs.value);
  // A registration that failed leaves the run to report the missing model.
  std::vector<ml_core::KestoIValue> outputs =
      server.run(key.value_or(model_ident.value), std::move(values), inference_args.value, method.value, hash, true);
  return {0, outputs.at(static_cast<std::size_t>(return_index.value))};
}

}  // namespace kesto
