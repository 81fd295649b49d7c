// Test helpers for schema checks: a field as one line of text, message
// bytes as hex and back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace kesto::test {

// "<number> <name> [repeated ]<type>", the type being the scalar's schema name
// or the full name of a message or enumeration.
inline std::string field_signature(const google::protobuf::FieldDescriptor* f) {
  std::string type;
  switch (f->type()) {
    case google::protobuf::FieldDescriptor::TYPE_MESSAGE:
      type = f->message_type()->full_name();
      break;
    case google::protobuf::FieldDescriptor::TYPE_ENUM:
      type = f->enum_type()->full_name();
      break;
    default:
      type = f->type_name();
  }
  return std::to_string(f->number()) + " " + f->name() + " " + (f->is_repeated() ? "repeated " : "") + type;
}

inline std::vector<std::string> field_signatures(const google::protobuf::Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(field_signature(d->field(i)));
  return out;
}

// "0A 04 08 05" -> bytes.
inline std::string from_hex(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    value = value * 16 + static_cast<unsigned>(v);
    if (++digits == 2) {
      out.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string to_hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace kesto::test
