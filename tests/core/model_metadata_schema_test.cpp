/*
 * Pins the compiled model_metadata.proto schema: its file name, package and one dependency, then
 * each message in declaration order with every field's number, name, label and type. It checks
 * that the two choices are oneofs and pins wire behavior: setting a oneof member replaces the
 * previous one, unknown fields survive a round trip, and strings must be UTF-8 while bytes need
 * not be. field_signatures renders a field as "number name [repeated] type".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "schema_text.h"

namespace {

using google::protobuf::DescriptorPool;
using kesto::test::field_signatures;
using kesto::test::from_hex;
using kesto::test::to_hex;

TEST(ModelMetadataSchema, MessagesAndFieldsAsDeclared) {
  const auto* file = model_metadata::ExportedModel::descriptor()->file();
  EXPECT_EQ(file->name(), "ai-schemas/model_metadata.proto");
  EXPECT_EQ(file->package(), "model_metadata");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "ai-schemas/basic_types.proto");

  struct Case {
    const char* message;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"LicenseMessage", {"1 url string"}},
      {"MetaTensorDescriptorMessage",
       {"1 data_type basic_types.DataTypeMessage", "2 normalization basic_types.TensorNormalizationMessage",
        "3 order basic_types.OrderMessage", "4 color_format basic_types.ColorFormatMessage",
        "5 device basic_types.Device", "6 sizes repeated basic_types.TensorDimensionDescriptorMessage"}},
      {"IntListMessage", {"1 ints repeated int32"}},
      {"TokenizeToStringMessage", {"1 tensor model_metadata.MetaTensorDescriptorMessage", "2 tokenizer int32"}},
      {"NoneMessage", {}},
      {"ElementOptionsMessage",
       {"2 integer_entry int32", "3 float_entry float", "4 bool_entry bool",
        "5 int_list_entry model_metadata.IntListMessage", "6 meta_tensor model_metadata.MetaTensorDescriptorMessage",
        "7 string_to_tokenize_message basic_types.StringToTokenizeMessage", "8 text string",
        "9 device basic_types.Device", "10 none model_metadata.NoneMessage",
        "11 tokenize_to_string_message model_metadata.TokenizeToStringMessage"}},
      {"InputMessage",
       {"1 name string", "2 content model_metadata.ElementOptionsMessage",
        "3 input_sizes repeated basic_types.ModelInputDimensionDescriptorMessage"}},
      {"OutputMessage",
       {"1 name string", "2 content model_metadata.ElementOptionsMessage",
        "3 output_sizes repeated basic_types.ModelOutputDimensionDescriptorMessage"}},
      {"ModelPayloadMessage", {"1 filename string", "2 raw_bytes bytes"}},
      {"TorchscriptModelMessage",
       {"1 id string", "2 deprecated_1 string", "3 jit_version string", "4 can_use_fp16 bool",
        "5 saved_with_fp16 bool", "6 deprecated_0 string", "7 payload model_metadata.ModelPayloadMessage",
        "8 deprecated_2 float", "9 map_to_device bool"}},
      {"OnnxModelMessage",
       {"1 id string", "2 deprecated_1 string", "3 onnx_version string", "4 saved_with_fp16 bool",
        "7 payload model_metadata.ModelPayloadMessage", "8 deprecated_2 float"}},
      {"ExportedModel",
       {"1 format_version int32", "2 name string", "3 pretty_name string", "4 url string",
        "5 licenses repeated model_metadata.LicenseMessage", "6 model_version int32", "7 configuration string",
        "8 configuration_version int32", "9 inputs repeated model_metadata.InputMessage",
        "10 outputs repeated model_metadata.OutputMessage",
        "11 torchscript_model model_metadata.TorchscriptModelMessage", "12 backends repeated basic_types.Backend",
        "13 onnx_payload model_metadata.OnnxModelMessage", "14 has_onnx bool"}},
  };
  // The count has to match, so a message added or removed fails here. Since messages are compared
  // by index, reordering fails too.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ(file->message_type(i)->name(), cases[i].message);
    EXPECT_EQ(field_signatures(file->message_type(i)), cases[i].fields);
  }
  // The two choices are oneofs: one member at a time.
  const auto* options = model_metadata::ElementOptionsMessage::descriptor();
  ASSERT_EQ(options->oneof_decl_count(), 1);
  EXPECT_EQ(options->oneof_decl(0)->name(), "element_option");
  // All ten fields of ElementOptionsMessage, numbers 2 to 11, belong to the oneof.
  EXPECT_EQ(options->oneof_decl(0)->field_count(), 10);
  const auto* payload = model_metadata::ModelPayloadMessage::descriptor();
  ASSERT_EQ(payload->oneof_decl_count(), 1);
  EXPECT_EQ(payload->oneof_decl(0)->name(), "payload");
}

TEST(ModelMetadataSchema, OutputDescriptionSwitchesMember) {
  model_metadata::ElementOptionsMessage options;
  EXPECT_EQ(options.element_option_case(), model_metadata::ElementOptionsMessage::ELEMENT_OPTION_NOT_SET);
  // With no member chosen, nothing is written.
  EXPECT_EQ(options.SerializeAsString(), "");
  options.set_integer_entry(7);
  // Tag 0x10 is field 2 as a varint, followed by the value 7.
  EXPECT_EQ(to_hex(options.SerializeAsString()), "10 07");
  // Setting meta_tensor replaces integer_entry in the oneof.
  options.mutable_meta_tensor()->set_data_type(basic_types::FLOAT_32);
  options.mutable_meta_tensor()->add_sizes()->set_size(-1);
  EXPECT_FALSE(options.has_integer_entry());
  // meta_tensor { data_type 1, sizes { size -1 } }
  EXPECT_EQ(to_hex(options.SerializeAsString()), "32 0F 08 01 32 0B 08 FF FF FF FF FF FF FF FF FF 01");
  // An integer of 0 is still a chosen member and is written.
  options.set_integer_entry(0);
  // Choosing integer_entry again replaces the tensor; a zero is still written because the member
  // is chosen.
  EXPECT_EQ(to_hex(options.SerializeAsString()), "10 00");
}

TEST(ModelMetadataSchema, DescriptionKeepsUnknownFieldsThroughARoundTrip) {
  model_metadata::ExportedModel model;
  model.set_name("m");
  model.add_backends(basic_types::ONNX_CPU_FP32);
  model.add_backends(basic_types::TORCHSCRIPT_CPU_FP32);
  // name "m", backends packed {5, 7}, then field 99 (varint 1) from a newer writer.
  const std::string bytes = model.SerializeAsString() + from_hex("98 06 01");
  EXPECT_EQ(to_hex(bytes), "12 01 6D 62 02 05 07 98 06 01");
  model_metadata::ExportedModel back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // Serializing again gives identical bytes, so the unknown field is kept after the known ones.
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(ModelMetadataSchema, StringsMustBeUtf8BytesNeedNot) {
  struct Case {
    const char* what;
    std::string bytes;
    bool parses;
  };
  const std::string bad = "\xFF";
  // String fields at every depth reject invalid UTF-8, while the raw_bytes member accepts it. A
  // length running past the end fails.
  const Case cases[] = {
      {"name", from_hex("12 01 FF"), false},
      {"torchscript id", from_hex("5A 03 0A 01 FF"), false},
      {"payload file name", from_hex("5A 05 3A 03 0A 01 FF"), false},
      {"embedded payload", from_hex("5A 05 3A 03 12 01 FF"), true},
      {"truncated", from_hex("12 05 6D"), false},
  };
  for (const auto& c : cases) {
    model_metadata::ExportedModel model;
    EXPECT_EQ(model.ParseFromString(c.bytes), c.parses) << c.what;
  }
}

}  // namespace
