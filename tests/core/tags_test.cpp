/*
 * Checks the tag enums against the protobuf schema types they are cast to and from. Casts keep the
 * numeric values both ways. Each name function returns the schema's name, or an empty string for a
 * value the schema lacks. An unnamed order value survives serialization. Tensor sizes parse from
 * both unpacked and packed wire form and are written packed. Text to tokenize that is not valid
 * UTF-8 fails to parse.
 */
#include <gtest/gtest.h>

#include "ml_core/tags.h"

namespace kesto::ml_core {
namespace {

TEST(Tags, CastToSchemaAndBack) {
  // Device 2 and MPS are the same value in both directions.
  EXPECT_EQ(static_cast<DeviceEnum>(basic_types::Device(2)), MPS);
  EXPECT_EQ(static_cast<basic_types::Device>(MPS), 2);
  EXPECT_EQ(static_cast<int>(BAUDIO_MONO_44100HZ), 23);
  EXPECT_EQ(static_cast<int>(COMPLEX_64), 9);
  EXPECT_EQ(static_cast<int>(UV), 14);
  EXPECT_EQ(static_cast<int>(ZERO_TO_32768), 6);
}

TEST(Tags, NamesComeFromTheSchema) {
  struct Case {
    std::string (*name)(int);
    int value;
    const char* expected;
  };
  // 10 and -1 have no name in the schema, so an empty string is expected.
  const Case cases[] = {
      {dataTypeName, FLOAT_32_16, "FLOAT_32_16"}, {dataTypeName, SHORT, "SHORT"},
      {dataTypeName, 10, ""},                     {colorFormatName, BGRA, "BGRA"},
      {colorFormatName, -1, ""},                  {valueRangeName, MINUS_0_5_TO_0_5, "MINUS_0_5_TO_0_5"},
      {deviceName, MPS, "MPS"},                   {backendName, basic_types::ONNX_CPU_FP32, "ONNX_CPU_FP32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name(c.value), c.expected) << c.value;
}

TEST(Tags, UnknownOrderSurvivesARoundTrip) {
  basic_types::KestoTensor message;
  // 30 has no name in the enum, yet is stored as given.
  message.set_order(static_cast<basic_types::OrderMessage>(30));
  basic_types::KestoTensor back;
  // The unnamed value must come back unchanged after a serialize and parse round trip.
  ASSERT_TRUE(back.ParseFromString(message.SerializeAsString()));
  EXPECT_EQ(back.order(), 30);
}

TEST(Tags, SizesParseUnpackedAsPacked) {
  // field 6 unpacked: tag (6 << 3 | 0) = 0x30 per entry
  const std::string unpacked("\x30\x02\x30\x03", 4);
  basic_types::KestoTensor message;
  ASSERT_TRUE(message.ParseFromString(unpacked));
  ASSERT_EQ(message.sizes_size(), 2);
  EXPECT_EQ(message.sizes(0), 2);
  EXPECT_EQ(message.sizes(1), 3);
  // written packed: tag (6 << 3 | 2) = 0x32, length 2
  EXPECT_EQ(message.SerializeAsString(), std::string("\x32\x02\x02\x03", 4));
}

TEST(Tags, TextToTokenizeMustBeUtf8) {
  // field 1, length 2, bytes 0xC3 0x28 (an invalid sequence)
  basic_types::StringToTokenizeMessage message;
  // Parsing fails because the bytes are not valid UTF-8.
  EXPECT_FALSE(message.ParseFromString(std::string("\x0a\x02\xc3\x28", 4)));
}

}  // namespace
}  // namespace kesto::ml_core
