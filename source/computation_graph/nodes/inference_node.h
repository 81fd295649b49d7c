// The node that runs a trained model held in its own parameters: the model
// file's bytes, the input nodes, the inference settings and the index of the
// output it yields. The model server runs the model; all outputs of one call
// are cached together under the call's inference hash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "ml_core/inference_args.h"

namespace model_metadata {
class InputMessage;
class OutputMessage;
}  // namespace model_metadata

namespace kesto {

class InferenceOp final : public Node<InferenceOp, model_graph_nodes::InferenceOp> {
 public:
  // Filled from the model file at construction, without its set flag.
  Param<std::string> model_ident;
  Param<std::vector<char>> model_bytes;
  Param<NodeList> inputs;
  Param<ml_core::InferenceArgsCollection> inference_args;
  Param<int32_t> return_index;
  // Never set by a constructor; written to the wire as it stands.
  Param<std::string> method{"forward", false};
  Param<std::string> payload_folder;

  static constexpr auto params() {
    return param_list(&Self::model_ident, &Self::model_bytes, &Self::inputs, &Self::inference_args,
                      &Self::return_index, &Self::method, &Self::payload_folder);
  }
  static constexpr auto ctors() {
    return ctor_list(
        takes(&Self::model_bytes, &Self::inputs, &Self::inference_args, &Self::return_index, &Self::payload_folder));
  }
  void init_element_options();
  KESTO_NODE_RUN;
#ifdef KESTO_FULL_BUILD
  void evaluate_cached() override;
  // Identifies one model call: the model (name, file digest, payload
  // folder), the inputs' hashes and the settings.
  ml_core::KestoHash inference_input_hash();
  // The digest of model_bytes, computed once.
  const ml_core::KestoHash& model_digest();

 private:
  ml_core::KestoHash digest;
  bool digest_known = false;
#endif
};

// One size per entry of the output's output_sizes: fixed, ignored (-1), or
// taken from a dimension of a node input in the order the model declares for
// that input.
std::vector<int64_t> requested_output_sizes(const std::vector<std::shared_ptr<model_metadata::InputMessage>>& declared,
                                            const model_metadata::OutputMessage& output, const NodeList& inputs);

}  // namespace kesto
