/*
 * Turns a number of one of the five schema enumerations into its schema name for log lines, each
 * by one lookup in that enumeration's protobuf descriptor.
 */
#include "ml_core/tags.h"

#include <google/protobuf/generated_enum_reflection.h>

#include "logsink/logger.h"

namespace kesto::ml_core {
namespace {

// FindValueByNumber gives null for a number the enumeration lacks; that becomes an empty string,
// not an error.
std::string nameIn(const google::protobuf::EnumDescriptor* descriptor, int value) {
  const auto* v = descriptor->FindValueByNumber(value);
  return v ? v->name() : std::string();
}

}  // namespace

std::string dataTypeName(int value) { return nameIn(basic_types::DataTypeMessage_descriptor(), value); }
std::string colorFormatName(int value) { return nameIn(basic_types::ColorFormatMessage_descriptor(), value); }
std::string valueRangeName(int value) { return nameIn(basic_types::NormalizationEnumMessage_descriptor(), value); }
std::string deviceName(int value) { return nameIn(basic_types::Device_descriptor(), value); }
std::string backendName(int value) { return nameIn(basic_types::Backend_descriptor(), value); }

}  // namespace kesto::ml_core
