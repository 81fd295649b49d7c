/*
 * Builds minimal ONNX models as serialised `ModelProto` bytes for tests, and wraps them into
 * scrambled model files. `add_value` declares a graph input or output, `add_node` appends an
 * operator, and `bytes_of` wraps a finished graph into a model with IR version 8 and
 * default-domain opset 13. Element types are passed as plain ONNX type numbers.
 * `model_file_embedded` follows the TorchScript writer, but stores the payload as ONNX and sets
 * the ONNX CPU FP32 backend.
 */
#include "onnx_models.h"

#include <stdexcept>

#include "model_writer.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"
#include "onnx_min.pb.h"

namespace kesto::test::onnx {

namespace {
using namespace kesto_test_onnx;

// Every value is a 4-D tensor whose dimensions are symbolic names built from the value name plus
// N, C, H or W. For example, "x" gets xN, xC, xH and xW, so no size is fixed and no two values
// share a dimension name.
void add_value(google::protobuf::RepeatedPtrField<ValueInfoProto>* list, const std::string& name, int type) {
  ValueInfoProto* v = list->Add();
  v->set_name(name);
  auto* tensor = v->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(type);
  const char* dims[] = {"N", "C", "H", "W"};
  for (const char* d : dims) tensor->mutable_shape()->add_dim()->set_dim_param(name + d);
}

NodeProto* add_node(GraphProto* graph, const std::string& op, std::vector<std::string> in,
                    std::vector<std::string> out) {
  NodeProto* node = graph->add_node();
  node->set_op_type(op);
  // The name uses the node count after the node is added, so the first node is "Identity1" and, in
  // `two_output_model`, the second is "Add2".
  node->set_name(op + std::to_string(graph->node_size()));
  for (auto& i : in) node->add_input(i);
  for (auto& o : out) node->add_output(o);
  return node;
}

// The graph is taken by value and moved into the model, which names it "g".
std::vector<char> bytes_of(GraphProto graph) {
  ModelProto model;
  model.set_ir_version(8);
  model.set_producer_name("kesto-tests");
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(13);
  graph.set_name("g");
  *model.mutable_graph() = std::move(graph);
  const std::string text = model.SerializeAsString();
  return {text.begin(), text.end()};
}
}  // namespace

std::vector<char> identity_model(int type) {
  GraphProto g;
  add_value(g.mutable_input(), "x", type);
  add_value(g.mutable_output(), "y", type);
  add_node(&g, "Identity", {"x"}, {"y"});
  return bytes_of(std::move(g));
}

std::vector<char> passthrough_model(int type) {
  GraphProto g;
  // The output is the input value itself and the graph has no nodes, so the model hands x straight
  // through.
  add_value(g.mutable_input(), "x", type);
  add_value(g.mutable_output(), "x", type);
  return bytes_of(std::move(g));
}

std::vector<char> add_model(int type) {
  GraphProto g;
  add_value(g.mutable_input(), "a", type);
  add_value(g.mutable_input(), "b", type);
  add_value(g.mutable_output(), "y", type);
  add_node(&g, "Add", {"a", "b"}, {"y"});
  return bytes_of(std::move(g));
}

std::vector<char> cast_model(int from, int to) {
  GraphProto g;
  add_value(g.mutable_input(), "x", from);
  add_value(g.mutable_output(), "y", to);
  // Cast needs its target type as the INT attribute "to"; the output is declared with that same
  // type.
  NodeProto* node = add_node(&g, "Cast", {"x"}, {"y"});
  AttributeProto* a = node->add_attribute();
  a->set_name("to");
  a->set_type(AttributeProto::INT);
  a->set_i(to);
  return bytes_of(std::move(g));
}

std::vector<char> two_output_model(int type) {
  GraphProto g;
  add_value(g.mutable_input(), "x", type);
  add_value(g.mutable_output(), "y0", type);
  add_value(g.mutable_output(), "y1", type);
  add_node(&g, "Identity", {"x"}, {"y0"});
  // y0 is a copy of x and y1 is x + x.
  add_node(&g, "Add", {"x", "x"}, {"y1"});
  return bytes_of(std::move(g));
}

std::vector<char> conv_model(int in, int out, const std::vector<float>& weights, const std::vector<float>& bias) {
  // Checks counts before building anything: in = 3 and out = 2 need 3 * 2 * 9 = 54 weights and 2
  // biases; any other count throws `std::invalid_argument`.
  if (weights.size() != static_cast<std::size_t>(in * out * 9) || bias.size() != static_cast<std::size_t>(out)) {
    throw std::invalid_argument("conv_model: weight or bias count");
  }
  GraphProto g;
  add_value(g.mutable_input(), "x", kFloat);
  add_value(g.mutable_output(), "y", kFloat);
  TensorProto* w = g.add_initializer();
  w->set_name("w");
  w->set_data_type(kFloat);
  // The weight initializer has shape {out, in, 3, 3}, and `weights` fills it in that row-major
  // order.
  for (int64_t d : {int64_t(out), int64_t(in), int64_t(3), int64_t(3)}) w->add_dims(d);
  for (float f : weights) w->add_float_data(f);
  TensorProto* b = g.add_initializer();
  b->set_name("b");
  b->set_data_type(kFloat);
  b->add_dims(out);
  for (float f : bias) b->add_float_data(f);
  NodeProto* node = add_node(&g, "Conv", {"x", "w", "b"}, {"y"});
  AttributeProto* k = node->add_attribute();
  k->set_name("kernel_shape");
  k->set_type(AttributeProto::INTS);
  k->add_ints(3);
  k->add_ints(3);
  AttributeProto* p = node->add_attribute();
  p->set_name("pads");
  p->set_type(AttributeProto::INTS);
  // A 3x3 kernel with padding 1 on all four sides keeps height and width unchanged.
  for (int i = 0; i < 4; ++i) p->add_ints(1);
  return bytes_of(std::move(g));
}

// The model is taken by value. Its backend list is replaced by ONNX_CPU_FP32 alone and `has_onnx`
// is set. The payload is scrambled in place with `kPayloadId`, then the serialised description is
// scrambled. Either scramble reporting failure throws `std::runtime_error`.
std::vector<char> model_file_embedded(model_metadata::ExportedModel model, std::vector<char> payload) {
  model.clear_backends();
  model.add_backends(basic_types::ONNX_CPU_FP32);
  model.set_has_onnx(true);
  auto* onnx = model.mutable_onnx_payload();
  onnx->set_id(kPayloadId);
  if (!ml_core::obfuscate_payload(payload, kPayloadId)) throw std::runtime_error("cannot scramble payload");
  onnx->mutable_payload()->set_raw_bytes(std::string(payload.begin(), payload.end()));
  const std::string text = model.SerializeAsString();
  std::vector<char> bytes(text.begin(), text.end());
  if (!ml_core::obfuscate_model_description(bytes)) throw std::runtime_error("cannot scramble description");
  return bytes;
}

}  // namespace kesto::test::onnx
