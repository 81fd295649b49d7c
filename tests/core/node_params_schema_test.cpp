/*
 * Checks the generated node-parameters schema through protobuf reflection: the file header, the
 * exact list and order of its messages, the pairing of each value field with an is_<name>_set
 * companion of the same type and label, per-type field tallies, and round trips of filled
 * messages. All tests read the same file descriptor from params_file(), and the table from
 * expected_messages() is compared by index against the file's message order. type_of() renders a
 * field's type as text so that tables and descriptors compare as plain strings. fill_field()
 * builds non-default values through reflection, recursing one level into sub-messages, and
 * wire_numbers() lists the top-level field numbers in serialized bytes without using any schema.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include "schema_text.h"
#include "source/computation_graph/schema/full/generated/all_proto.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;
using google::protobuf::util::MessageDifferencer;

// AbsOp serves only as a handle on its file; every message in the table lives in this same
// generated file.
const google::protobuf::FileDescriptor* params_file() { return model_graph_nodes::AbsOp::descriptor()->file(); }

// Returns a new, empty instance of the type d from the generated factory's prototype, owned by the
// caller; d must be a compiled-in generated type, which holds for every descriptor taken from
// params_file().
std::unique_ptr<Message> new_message(const Descriptor* d) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Renders a field's type the way the tables write it: the full name for message and enum types,
// the protobuf type name (such as int32 or bytes) otherwise, with "repeated " in front for
// repeated fields; a repeated NodeId field gives "repeated model_graph.NodeId".
std::string type_of(const FieldDescriptor* f) {
  std::string type;
  if (f->type() == FieldDescriptor::TYPE_MESSAGE)
    type = f->message_type()->full_name();
  else if (f->type() == FieldDescriptor::TYPE_ENUM)
    type = f->enum_type()->full_name();
  else
    type = f->type_name();
  return (f->is_repeated() ? "repeated " : "") + type;
}

// Value fields of every node type's message, in schema order.
struct MessageFields {
  // Unqualified message name, compared with Descriptor::name().
  const char* name;
  // Only the value fields (even field indices), each as "name type" in the type_of() form;
  // companions are checked by rule instead of being listed.
  std::vector<std::string> value_fields;
};
// Built once, on first call, as a function-local static. Entries must stay in the file's
// declaration order because the test compares by index, so adding, removing or reordering a
// message means editing this table and the tallies in ValueFieldTypesAddUp together.
const std::vector<MessageFields>& expected_messages() {
  static const std::vector<MessageFields> messages = {
      {"ArangeOp", {"range_begin int32", "range_end int32", "device basic_types.Device", "data_type basic_types.DataTypeMessage"}},
      {"FromCVMatOp", {"cv_mat model_graph.CvMat"}},
      {"MakeDivByNumberOp", {"input model_graph.NodeId", "number int32"}},
      {"FromDeviceOp", {"device basic_types.Device"}},
      {"GridSampleOp", {"input model_graph.NodeId", "grid model_graph.NodeId"}},
      {"VectorBlurForward", {"img model_graph.NodeId", "vectors model_graph.NodeId", "samples int32", "upres int32", "count_fac double", "filter_percentage double"}},
      {"FromTextOp", {"text string"}},
      {"FromImageFileOp", {"mat model_graph.CvMat", "path string", "color_format basic_types.ColorFormatMessage"}},
      {"FromIntListOp", {"int_list repeated int64"}},
      {"NoneOp", {}},
      {"FromIntOp", {"val int32"}},
      {"OnesOp", {"tensor repeated int64", "tensor_order basic_types.OrderMessage", "device basic_types.Device", "dtype basic_types.DataTypeMessage", "color_format basic_types.ColorFormatMessage"}},
      {"CheckerboardOp", {"width int32", "height int32", "device basic_types.Device", "data_type basic_types.DataTypeMessage"}},
      {"FromNumberOp", {"number double", "device basic_types.Device"}},
      {"Smooth1D2ChannelsOp", {"input model_graph.NodeId", "width int32"}},
      {"FromSimpleValueOp", {"value_bool bool", "value_int int32", "value_float float", "value_double double"}},
      {"LutCubeOp", {"size int32"}},
      {"KeypointsOnImageOp", {"input model_graph.NodeId", "max_matches int32"}},
      {"FromRawMemoryOp", {"memory_object model_graph.RawMemoryObject"}},
      {"PasteIntoCanvasOP", {"input model_graph.NodeId", "top int32", "left int32", "bottom int32", "right int32", "canvas_width int32", "canvas_height int32"}},
      {"PrepareForHostCopyOP", {"input model_graph.NodeId", "data_type basic_types.DataTypeMessage", "color_format basic_types.ColorFormatMessage", "tensor_order basic_types.OrderMessage", "norm basic_types.NormalizationEnumMessage", "device basic_types.Device"}},
      {"CVMatFromRGBOp", {"width int32", "height int32", "r int32", "g int32", "b int32"}},
      {"AlignImagesOp", {"to_warp model_graph.NodeId", "ref model_graph.NodeId", "percentage_of_matches float", "max_matches int32", "min_matches int32"}},
      {"ExtendMirrorOp", {"input model_graph.NodeId", "direction int64", "width int32"}},
      {"ExtendRepeatOp", {"input model_graph.NodeId", "direction int64", "width int32"}},
      {"NormPredOp", {"input model_graph.NodeId", "from_min_d double", "from_max_d double", "to_min_d double", "to_max_d double", "from_min_n model_graph.NodeId", "from_max_n model_graph.NodeId", "to_min_n model_graph.NodeId", "to_max_n model_graph.NodeId"}},
      {"PadOp", {"input model_graph.NodeId", "sizes repeated int64", "pad_mode int64"}},
      {"BracketsIndexOp", {"input model_graph.NodeId", "dimension int32"}},
      {"ZerosOp", {"sizes repeated int64", "order basic_types.OrderMessage", "device basic_types.Device", "data_type basic_types.DataTypeMessage", "color_format basic_types.ColorFormatMessage"}},
      {"ViewOp", {"input model_graph.NodeId", "new_sizes repeated int64", "order basic_types.OrderMessage", "color_format basic_types.ColorFormatMessage"}},
      {"MakeTensorListOp", {"inputs model_graph.NodeId"}},
      {"DejitterOp", {"inputs model_graph.NodeId", "rand_0 int32", "rand_1 int32", "max_extension int32"}},
      {"JitterOp", {"inputs model_graph.NodeId", "rand_0 int32", "rand_1 int32", "max_extension int32", "padding_mode int64", "keep_size bool", "interpolation int64"}},
      {"FlipLROp", {"inputs model_graph.NodeId"}},
      {"FlipOp", {"inputs model_graph.NodeId", "dim int32"}},
      {"TriangulatePointsOp", {"points model_graph.NodeId"}},
      {"RemoveBorderPointsOp", {"input_0 model_graph.NodeId", "input_1 model_graph.NodeId", "max_w int32", "max_h int32", "border int32"}},
      {"SinOp", {"input model_graph.NodeId"}},
      {"LEOp", {"input model_graph.NodeId", "val double"}},
      {"GEOp", {"input model_graph.NodeId", "val double"}},
      {"ClampOp", {"input model_graph.NodeId", "min double", "max double"}},
      {"PowOp", {"input model_graph.NodeId", "exponent double"}},
      {"NormalizeMinusOneOneOp", {"input model_graph.NodeId"}},
      {"NormalizeImagenetOp", {"input model_graph.NodeId"}},
      {"NormOp", {"input model_graph.NodeId"}},
      {"MaxOp", {"input model_graph.NodeId"}},
      {"UnpremulOp", {"input model_graph.NodeId"}},
      {"MinOp", {"input model_graph.NodeId"}},
      {"ContiguousOp", {"input model_graph.NodeId"}},
      {"CloneOp", {"input model_graph.NodeId"}},
      {"OneMinusOp", {"input model_graph.NodeId"}},
      {"AbsOp", {"input model_graph.NodeId"}},
      {"MeanOp", {"input model_graph.NodeId"}},
      {"FromSavedFileOp", {"file_name string", "hash model_graph.KestoHash"}},
      {"SaveLUTCubeOp", {"input model_graph.NodeId", "path string", "size int32"}},
      {"SaveToFileOp", {"input model_graph.NodeId", "filename string", "hash model_graph.KestoHash"}},
      {"MaxInTensorsOp", {"input_0 model_graph.NodeId", "input_1 model_graph.NodeId"}},
      {"FModOp", {"input_0 model_graph.NodeId", "mod double"}},
      {"ExpandOneDimNeighboursOp", {"input model_graph.NodeId", "size int32"}},
      {"SumOp", {"input model_graph.NodeId", "sizes repeated int64", "keepdim bool"}},
      {"WriteTextOp", {"text string", "width int32", "height int32"}},
      {"DrawPointsOp", {"input model_graph.NodeId", "points model_graph.NodeId", "max_w float", "max_h float", "downscale int32"}},
      {"EnsureOrderOp", {"input model_graph.NodeId", "order basic_types.OrderMessage"}},
      {"ToTypeOp", {"input model_graph.NodeId", "data_type basic_types.DataTypeMessage"}},
      {"ToDeviceOp", {"input model_graph.NodeId", "device basic_types.Device"}},
      {"ToValueRangeOp", {"input model_graph.NodeId", "range basic_types.NormalizationEnumMessage"}},
      {"InterpolateOp", {"input model_graph.NodeId", "fac double", "interpolation int64", "align_corners bool", "antialias bool"}},
      {"RepeatOp", {"input model_graph.NodeId", "sizes repeated int64", "color_format basic_types.ColorFormatMessage"}},
      {"Interpolate2DOp", {"input model_graph.NodeId", "height int32", "width int32", "interpolation int64", "align_corners bool", "antialias bool"}},
      {"FromRawMemoryFetcherOp", {"memory_fetcher model_graph.RawMemoryFetcher", "device basic_types.Device"}},
      {"InferenceOp", {"model_ident string", "model_bytes bytes", "inputs repeated model_graph.NodeId", "inference_args model_graph.InferenceArgsCollection", "return_index int32", "method string", "payload_folder string"}},
      {"CatOp", {"inputs repeated model_graph.NodeId", "dimension int32", "color_format basic_types.ColorFormatMessage"}},
      {"IndexPutOp", {"input model_graph.NodeId", "indices model_graph.KestoIndexVec", "val_p model_graph.NodeId", "val_d double", "val_f float", "val_i int32"}},
      {"IndexOp", {"input model_graph.NodeId", "indices model_graph.KestoIndexVec", "color_format basic_types.ColorFormatMessage"}},
      {"ToColorOp", {"input model_graph.NodeId", "color_format basic_types.ColorFormatMessage", "lab_norms model_graph.LabNorms"}},
      {"SubOp", {"input model_graph.NodeId", "sub_p model_graph.NodeId", "sub_f float", "sub_d double", "sub_i int32"}},
      {"AddOp", {"input model_graph.NodeId", "add_p model_graph.NodeId", "add_f float", "add_d double", "add_i int32", "norm basic_types.NormalizationEnumMessage"}},
      {"DivOp", {"input model_graph.NodeId", "divisor_p model_graph.NodeId", "divisor_f float", "divisor_d double"}},
      {"MulOp", {"a model_graph.NodeId", "b model_graph.NodeId", "b_d double"}},
      {"RandOp", {"sizes repeated int64", "order basic_types.OrderMessage", "device basic_types.Device", "data_type basic_types.DataTypeMessage", "color_format basic_types.ColorFormatMessage", "seed int32"}},
      {"ColorizeOp", {"img model_graph.NodeId", "cv_color_map int32"}},
      {"DrawRectanglesOp", {"img model_graph.NodeId", "bounding_boxes model_graph.NodeId", "r int32", "g int32", "b int32", "thickness int32"}},
      {"SaveImageOp", {"input model_graph.NodeId", "filename string"}},
      {"SleepAndPassTensor", {"input model_graph.NodeId", "milliseconds int32"}},
      {"DrawKeypointsOp", {"img model_graph.NodeId", "keypoints model_graph.NodeId", "upscale int32"}},
      {"DilateOp", {"input model_graph.NodeId", "size int32"}},
      {"GaussianBlurOp", {"input model_graph.NodeId", "size int32"}},
      {"AlphaOverOp", {"canvas model_graph.NodeId", "input_with_alpha model_graph.NodeId"}},
      {"DebugValueOp", {"op model_graph.NodeId", "string string"}},
      {"DebugImageOp", {"op model_graph.NodeId", "string string"}},
      {"CrashOp", {"op model_graph.NodeId"}},
  };
  // A reference to the static, valid for the rest of the program.
  return messages;
}

// Pins the file's path, package, proto3 syntax, its two dependencies in this order, and the
// absence of top-level enums, services, extensions and file options.
TEST(NodeParamsSchema, FileHeader) {
  const auto* file = params_file();
  EXPECT_EQ(file->name(), "source/computation_graph/schema/full/generated/all_proto.proto");
  EXPECT_EQ(file->package(), "model_graph_nodes");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // ASSERT rather than EXPECT, so that dependency(0) and dependency(1) are never read when the
  // count differs.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "ai-schemas/basic_types.proto");
  EXPECT_EQ(file->dependency(1)->name(), "source/computation_graph/schema/graph.proto");
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // A serialized size of zero means no option of any kind is set on the file.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
}

// Every message: its place, its value fields, each followed by its companion
// of the same type; nothing else in the file.
TEST(NodeParamsSchema, EveryMessageFollowsTheCompanionRule) {
  const auto* file = params_file();
  const auto& expected = expected_messages();
  // ASSERT so that expected[i] below can never be read past the end of the table.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Labels every failure inside this iteration with the message name.
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), expected[i].name);
    // None of options, oneofs, nested types, nested enums, extension ranges or reserved ranges may
    // appear in any message.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    // Fields come in value/companion pairs, so the count must be even; a failing ASSERT here ends
    // the whole test, so later messages go unchecked.
    ASSERT_EQ(d->field_count() % 2, 0);
    std::vector<std::string> value_fields;
    for (int k = 0; k < d->field_count(); ++k) {
      const FieldDescriptor* f = d->field(k);
      // Numbers run 1..n in declaration order, so a value field at index k has the odd number k+1
      // and its companion the next even one; for SinOp, input is 1 and is_input_set is 2.
      EXPECT_EQ(f->number(), k + 1) << f->name();
      // No field uses the proto3 optional keyword, so there are no synthetic oneofs and scalar
      // presence is not tracked.
      EXPECT_FALSE(f->has_optional_keyword()) << f->name();
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->name();
      // Even indices are value fields and go into the list compared with the table.
      if (k % 2 == 0) {
        value_fields.push_back(f->name() + " " + type_of(f));
      } else {
        // The companion at odd index k belongs to the field just before it; for ArangeOp, "device"
        // at index 4 (number 5) is followed by "is_device_set" at index 5, also of type
        // basic_types.Device and with the same label.
        const FieldDescriptor* value = d->field(k - 1);
        EXPECT_EQ(f->name(), "is_" + value->name() + "_set");
        EXPECT_EQ(type_of(f), type_of(value)) << f->name();
        EXPECT_EQ(f->label(), value->label()) << f->name();
      }
    }
    // Compared once per message after the loop, so a mismatch prints the whole list rather than
    // stopping at the first wrong field.
    EXPECT_EQ(value_fields, expected[i].value_fields);
  }
}

// Tallies value fields by their type_of() text across all messages: first counts the fields of
// that type, second counts the messages holding at least one; AddOp, with input and add_p, adds 2
// to the first NodeId count and 1 to the second.
TEST(NodeParamsSchema, ValueFieldTypesAddUp) {
  // type -> {value fields, messages holding one}
  const std::map<std::string, std::pair<int, int>> expected = {
      {"model_graph.NodeId", {87, 69}},
      {"repeated model_graph.NodeId", {2, 2}},
      {"int32", {60, 36}},
      {"int64", {7, 6}},
      {"repeated int64", {8, 8}},
      {"float", {8, 7}},
      {"double", {20, 15}},
      {"bool", {7, 5}},
      {"string", {12, 10}},
      {"bytes", {1, 1}},
      {"basic_types.Device", {10, 10}},
      {"basic_types.DataTypeMessage", {7, 7}},
      {"basic_types.OrderMessage", {6, 6}},
      {"basic_types.ColorFormatMessage", {10, 10}},
      {"basic_types.NormalizationEnumMessage", {3, 3}},
      {"model_graph.CvMat", {2, 2}},
      {"model_graph.KestoHash", {2, 2}},
      {"model_graph.KestoIndexVec", {2, 2}},
      {"model_graph.RawMemoryObject", {1, 1}},
      {"model_graph.RawMemoryFetcher", {1, 1}},
      {"model_graph.InferenceArgsCollection", {1, 1}},
      {"model_graph.LabNorms", {1, 1}},
  };
  // Keyed by the same type_of() text as expected, so any type missing from the table makes the
  // final comparison fail.
  std::map<std::string, std::pair<int, int>> found;
  int total = 0;
  const auto* file = params_file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Reset for each message, so the second count rises at most once per message.
    std::map<std::string, bool> seen_here;
    // Steps by two so that companions, which repeat their value field's type, are never counted.
    for (int k = 0; k < d->field_count(); k += 2) {
      const std::string type = type_of(d->field(k));
      ++found[type].first;
      ++total;
      if (!seen_here[type]) {
        seen_here[type] = true;
        ++found[type].second;
      }
    }
  }
  // Equals the sum of the first counts in expected, so the two checks must be edited together.
  EXPECT_EQ(total, 258);
  EXPECT_EQ(found, expected);
}

// A value of the field's type that is not its default and takes the long
// forms on the wire (negative integers, non-ASCII text, several elements).
void fill_field(Message& m, const FieldDescriptor* f, int salt) {
  // Values depend on salt: repeated fields get two elements built from salt and salt+1, singular
  // fields one. Every value differs from its type's default for any salt of zero or more, so each
  // field reaches the wire.
  const Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  const int count = rep ? 2 : 1;
  for (int n = 0; n < count; ++n) {
    const int v = salt + n;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        // With salt 0 this writes -1, and a negative int32 takes a ten-byte varint on the wire.
        rep ? r->AddInt32(&m, f, -v - 1) : r->SetInt32(&m, f, -v - 1);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        // Subtracting 2^40 gives negative values well outside the 32-bit range, e.g. -(2^40) for
        // salt 0.
        rep ? r->AddInt64(&m, f, -(int64_t{1} << 40) - v) : r->SetInt64(&m, f, -(int64_t{1} << 40) - v);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // 0.5 plus a non-negative salt is never zero.
        r->SetDouble(&m, f, 0.5 + v);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(&m, f, 1.5f + static_cast<float>(v));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        // true is the only bool value that differs from the default.
        r->SetBool(&m, f, true);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // Open enumerations: 40 is listed by none of them.
        r->SetEnumValue(&m, f, v % 2 ? 40 : 1);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&m, f,
                     f->type() == FieldDescriptor::TYPE_BYTES ? std::string("\x00\xFF", 2)
                                                               : "f\xC3\xA9" + std::to_string(v));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // AddMessage or MutableMessage marks the sub-message as present even if none of its own
        // fields end up set.
        Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        const Descriptor* sd = sub->GetDescriptor();
        for (int k = 0; k < sd->field_count(); ++k)
          if (sd->field(k)->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) fill_field(*sub, sd->field(k), v + k);
        break;
      }
      default:
        // An unexpected type records a failure but lets the remaining fields be filled.
        ADD_FAILURE() << "type not expected in node parameters: " << f->full_name();
    }
  }
}

// Field numbers on the wire, top level.
std::vector<int> wire_numbers(const std::string& bytes) {
  // Parsing into an UnknownFieldSet needs no schema and keeps one entry per field occurrence, in
  // wire order.
  UnknownFieldSet set;
  // Non-fatal, so the numbers parsed before any error are still returned.
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < set.field_count(); ++i) numbers.push_back(set.field(i).number());
  return numbers;
}

// For every message: an empty instance serializes to nothing and has the package-qualified type
// name. Two passes then fill either only the value fields or only the companions, check the parity
// of every number on the wire, parse the bytes back, and require equal content, no unknown fields
// and byte-identical re-serialization.
TEST(NodeParamsSchema, EveryMessageRoundTrips) {
  const auto* file = params_file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    auto empty = new_message(d);
    EXPECT_EQ(empty->SerializeAsString(), "");
    EXPECT_EQ(empty->GetTypeName(), "model_graph_nodes." + d->name());
    // The shared prototype itself must also stay empty.
    EXPECT_EQ(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->ByteSizeLong(), 0u);

    // What the engine writes: value fields only, so only odd numbers reach the
    // wire. What a foreign writer may add: companions, which come back as sent.
    for (int parity : {0, 1}) {
      auto written = new_message(d);
      // Index k is used as the salt, so neighbouring fields of one type get different values.
      for (int k = parity; k < d->field_count(); k += 2) fill_field(*written, d->field(k), k);
      const std::string bytes = written->SerializeAsString();
      // Field index k has number k+1, so the value pass (parity 0) must show only odd numbers and
      // the companion pass only even ones.
      for (int number : wire_numbers(bytes)) EXPECT_EQ(number % 2, parity == 0 ? 1 : 0) << number;
      auto read = new_message(d);
      ASSERT_TRUE(read->ParseFromString(bytes)) << parity;
      EXPECT_TRUE(MessageDifferencer::Equals(*written, *read)) << parity;
      // No unknown fields means every number written is known to the reading schema.
      EXPECT_EQ(read->GetReflection()->GetUnknownFields(*read).field_count(), 0);
      // Equal bytes show that reading kept every value exactly as it was written.
      EXPECT_EQ(read->SerializeAsString(), bytes);
    }
  }
}

}  // namespace
