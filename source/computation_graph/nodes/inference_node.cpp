/*
 * Builds an inference node's output description from the model file when the node is constructed.
 * init_element_options parses model_bytes as an ExportedModel, copies its name into model_ident,
 * picks the output at return_index, and requires one of the requested backends to be among the
 * model's. It then completes the description for the output's kind. For a tensor output,
 * requested_output_sizes derives the sizes from the output's size rules and the node's inputs, and
 * the device comes from the chosen backend. Failures log at level 4, then throw: DataError for an
 * unreadable model, EngineError for everything else.
 */
#include "computation_graph/nodes/inference_node.h"

#include <exception>
#include <string>

#include "ai-schemas/model_metadata.pb.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/value_nodes.h"
#include "logsink/logger.h"
#include "ml_core/layout.h"
#include "ml_core/progress.h"
#include "models/backend_choice.h"
#include "models/model_files.h"

namespace kesto {

namespace {
using Logging::logger;

// Logs at level 4 and throws EngineError; being noreturn, callers need no value after it.
[[noreturn]] void refuse(const std::string& text) {
  logger.log(4, "{}", text);
  throw ml_core::EngineError(text);
}
}  // namespace

void InferenceOp::init_element_options() {
  model_metadata::ExportedModel model;
  std::string problem;
  // read_protobuf_file reports its failure reason in `problem`, which is appended to the DataError
  // text.
  if (!ml_core::read_protobuf_file(model_bytes.value, model, &problem)) {
    logger.log(4, "internal error: wrong model format");
    const std::string text = "wrong model format: " + problem;
    logger.log(4, "{}", text);
    throw ml_core::DataError(text);
  }
  // Whatever model_ident held is overwritten by the name found in the parsed file.
  model_ident.value = model.name();
  logger.log(2, "create {}", model_ident.value);
  const auto declared_inputs = ml_core::share_input_message(model);
  const auto outputs = ml_core::share_output_message(model);
  // The cast to uint32_t turns a negative return_index into a huge value, so this one comparison
  // refuses negatives and indices past the last output alike; e.g. -1 becomes 4294967295.
  if (static_cast<uint32_t>(return_index.value) >= outputs.size()) {
    refuse("You are trying to access a model output at an index not defined.");
  }
  const model_metadata::OutputMessage& output = *outputs[static_cast<std::size_t>(return_index.value)];
  // The output's declared content seeds the description; only the tensor case is rewritten below.
  element_options = output.content();

  const auto& requested = inference_args.value.inference_args.backends;
  // An empty result means no requested backend is offered by the model; the loops that follow only
  // build the error text listing both sides.
  const auto backend = ml_core::first_available_backend(model, requested);
  if (!backend) {
    std::string asked;
    std::string offered;
    logger.log(4, "query backends:");
    for (auto b : requested) {
      logger.log(4, "{}", ml_core::backend_name(b));
      // The separator is skipped for the first name, giving e.g. "A, B".
      asked += (asked.empty() ? "" : ", ") + ml_core::backend_name(b);
    }
    logger.log(4, "model backends:");
    for (auto b : ml_core::model_backends(model)) {
      logger.log(4, "{}", ml_core::backend_name(b));
      offered += (offered.empty() ? "" : ", ") + ml_core::backend_name(b);
    }
    logger.log(4, "{}", "no compatible backend is available");
    refuse("no compatible backend is available: asked for [" + asked + "], model " + model.name() + " has [" +
           offered + "]");
  }

  if (element_options.has_int_list_entry()) {
    logger.log(2, "will return a integer list");
  } else if (element_options.has_tokenize_to_string_message()) {
    logger.log(2, "will return a string");
  } else if (element_options.has_meta_tensor()) {
    // Sizes from the output's rules replace whatever sizes the model file declared.
    const std::vector<int64_t> sizes = requested_output_sizes(declared_inputs, output, inputs.value);
    auto* meta = element_options.mutable_meta_tensor();
    meta->clear_sizes();
    for (int64_t size : sizes) meta->add_sizes()->set_size(size);
    meta->set_device(ml_core::backend_to_device(*backend));
  } else {
    logger.log(2, "{}", element_options.DebugString());
    refuse("cannot set inference output type");
  }
}

// Per rule: a fixed size other than -1 wins, then output_ignore gives -1, otherwise a size is
// taken from input output_which_input, which must exist both among the node's inputs and the
// model's declared inputs. The same double cast as above makes negative indices fail these range
// checks.
std::vector<int64_t> requested_output_sizes(const std::vector<std::shared_ptr<model_metadata::InputMessage>>& declared,
                                            const model_metadata::OutputMessage& output, const NodeList& inputs) {
  if (!output.content().has_meta_tensor()) refuse("cannot get requested sizes");
  std::vector<int64_t> sizes;
  for (const auto& rule : output.output_sizes()) {
    if (rule.output_fixed_size() != -1) {
      sizes.push_back(rule.output_fixed_size());
      continue;
    }
    if (rule.output_ignore()) {
      sizes.push_back(-1);
      continue;
    }
    const auto which = static_cast<std::size_t>(static_cast<uint32_t>(rule.output_which_input()));
    if (which >= inputs.size()) {
      logger.log(4, "requested input: {}", rule.output_which_input());
      refuse("not enough inputs");
    }
    if (which >= declared.size()) {
      logger.log(4, "requested input: {}", rule.output_which_input());
      refuse("not enough inputs from model def");
    }
    const NodePtr& node = inputs[which];
    const auto& description = node->element_options_ref();
    // An integer input gives its value directly, e.g. an integer node of 512 yields size 512; it
    // must be a FromIntOp.
    if (description.has_integer_entry()) {
      auto* number = dynamic_cast<FromIntOp*>(node.get());
      if (!number) refuse("cast failed");
      sizes.push_back(number->val.value);
      continue;
    }
    if (!description.has_meta_tensor()) {
      logger.log(4, "cannot fetch input size");
      refuse("cannot fetch input size");
    }
    std::vector<int64_t> input_sizes = node->get_sizes();
    const auto& model_input = declared[which]->content();
    const auto target = static_cast<ml_core::OrderEnum>(
        model_input.has_meta_tensor() ? model_input.meta_tensor().order() : basic_types::BTCHW);
    // Sizes are brought to the order the model declares for that input (BTCHW when none is
    // declared), so output_which_index counts dimensions in the model's order.
    if (node->get_order() != target) input_sizes = ml_core::sizesToOrder(input_sizes, node->get_order(), target);
    const auto index = static_cast<std::size_t>(static_cast<uint32_t>(rule.output_which_index()));
    if (index >= input_sizes.size()) {
      logger.log(4, "requested dimension {} of input {}, which has {}", rule.output_which_index(), which,
                 input_sizes.size());
      refuse("requested dimension out of range");
    }
    sizes.push_back(input_sizes[index]);
  }
  return sizes;
}

}  // namespace kesto

KESTO_REGISTER_NODE(InferenceOp);
