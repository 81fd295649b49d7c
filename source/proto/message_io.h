// Checked writing and reading of schema messages, and the protobuf runtime
// check that every schema of the engine needs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

namespace kesto::util {

// The generated schema code is that of protoc 3.21; it needs the 3.21
// runtime. Runs once at load; throws google::protobuf::FatalException when
// the runtime library does not fit.
void check_protobuf_runtime();

// Whether `text` is well-formed UTF-8, by the rule every reader of a
// schema message's text applies.
bool is_utf8(const std::string& text);

// Full name of the first string field (depth first, in field order) whose
// text is not well-formed UTF-8; nothing when every text is. Bytes fields are
// not texts.
std::optional<std::string> find_invalid_utf8(const google::protobuf::Message& message);

// The message's bytes. A text that is not UTF-8 (which every reader would
// refuse) or a message beyond the 2 GiB limit is logged at level 4 and
// thrown as std::runtime_error instead of being sent.
std::string serialize_checked(const google::protobuf::Message& message);
// The same bytes, written at the address `place` gives for their count (a
// large message goes straight where it is sent from).
void serialize_checked_to(const google::protobuf::Message& message, const std::function<char*(std::size_t)>& place);

// Parses the whole of `bytes` into `message`. On failure the message is
// cleared, the failure logged at level 4 and thrown as std::runtime_error:
// a half-read message is never handed on as data.
void parse_checked(google::protobuf::Message& message, const std::string& bytes);
void parse_checked(google::protobuf::Message& message, const char* bytes, std::size_t size);

}  // namespace kesto::util
