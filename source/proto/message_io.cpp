/*
 * Writes and reads schema messages with checks, so that every failure is logged at level 4 and
 * thrown as std::runtime_error rather than passed on. Before any bytes are written,
 * find_invalid_utf8 walks the message's set fields by reflection, recursing into sub-messages, and
 * a bad text stops the write. The protobuf runtime check runs once during static initialisation
 * through runtime_checked, and both serialize functions reference that flag. Parsing clears the
 * message on failure, so a caller never keeps half-read fields.
 */
#include "proto/message_io.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include <google/protobuf/stubs/common.h>

#include "logsink/logger.h"

// GOOGLE_PROTOBUF_VERSION packs major, minor and patch, so dividing by 1000 drops the patch: every
// 3.21.x header passes and 3.22 fails to compile.
static_assert(GOOGLE_PROTOBUF_VERSION / 1000 == 3021, "the schemas are generated for protobuf 3.21");

namespace kesto::util {

void check_protobuf_runtime() {
  // The library refuses headers older than its own series and reports a
  // library older than 3.21.0; both are fatal.
  google::protobuf::internal::VerifyVersion(GOOGLE_PROTOBUF_VERSION, 3021000, __FILE__);
}

namespace {

// The comma expression runs the check during this file's dynamic initialisation, so a mismatched
// runtime fails at load instead of at the first message.
const bool runtime_checked = (check_protobuf_runtime(), true);

[[noreturn]] void fail(const std::string& text) {
  Logging::logger.log(4, "{}", text);
  throw std::runtime_error(text);
}

}  // namespace

bool is_utf8(const std::string& text) {
  // The protobuf check takes an int length, so a text above INT_MAX counts as not UTF-8 instead of
  // being cut by the cast.
  return text.size() <= static_cast<size_t>(INT_MAX) &&
         google::protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
}

std::optional<std::string> find_invalid_utf8(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  // ListFields gives only fields that are present, in field-number order, so the first bad name
  // found is stable.
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    // A singular field counts as one element, so one loop serves both kinds.
    const int count = repeated ? reflection->FieldSize(message, field) : 1;
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      for (int i = 0; i < count; ++i) {
        // The reference may point into scratch, which is why scratch lives in the same iteration
        // as the use of text.
        std::string scratch;
        const std::string& text = repeated ? reflection->GetRepeatedStringReference(message, field, i, &scratch)
                                           : reflection->GetStringReference(message, field, &scratch);
        if (!is_utf8(text)) return field->full_name();
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int i = 0; i < count; ++i) {
        const auto& sub = repeated ? reflection->GetRepeatedMessage(message, field, i)
                                   : reflection->GetMessage(message, field);
        if (auto name = find_invalid_utf8(sub)) return name;
      }
    }
  }
  return std::nullopt;
}

std::string serialize_checked(const google::protobuf::Message& message) {
  (void)runtime_checked;
  if (auto field = find_invalid_utf8(message)) fail("text of " + *field + " is not UTF-8, not sent");
  std::string bytes;
  if (!message.SerializeToString(&bytes)) fail("could not serialize " + message.GetTypeName());
  return bytes;
}

void serialize_checked_to(const google::protobuf::Message& message, const std::function<char*(std::size_t)>& place) {
  (void)runtime_checked;
  if (auto field = find_invalid_utf8(message)) fail("text of " + *field + " is not UTF-8, not sent");
  // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so it must run
  // first; place must return room for at least size bytes.
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) fail("could not serialize " + message.GetTypeName());
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(place(size)));
}

void parse_checked(google::protobuf::Message& message, const char* bytes, std::size_t size) {
  // ParseFromArray takes an int size, hence the INT_MAX guard before the cast.
  if (size > static_cast<std::size_t>(INT_MAX) || !message.ParseFromArray(bytes, static_cast<int>(size))) {
    message.Clear();
    fail("could not parse " + message.GetTypeName());
  }
}

void parse_checked(google::protobuf::Message& message, const std::string& bytes) {
  if (!message.ParseFromString(bytes)) {
    message.Clear();
    fail("could not parse " + message.GetTypeName());
  }
}

}  // namespace kesto::util
