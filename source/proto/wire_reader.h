// A schema message's bytes read field by field, for readers that leave large
// fields where they lie instead of copying them as the message parser does.
// Every read answers false where the parser would refuse the bytes.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace kesto::util {

class WireReader {
 public:
  using WireFormatLite = google::protobuf::internal::WireFormatLite;
  static constexpr uint32_t kVarint = WireFormatLite::WIRETYPE_VARINT;
  static constexpr uint32_t kLength = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

  explicit WireReader(std::string_view bytes)
      : bytes_(bytes), in_(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())) {}

  bool at_end() { return in_.CurrentPosition() >= static_cast<int>(bytes_.size()); }
  std::size_t position() { return static_cast<std::size_t>(in_.CurrentPosition()); }
  // The next field's tag; 0, which is no field, where the bytes end inside a
  // tag or hold tag 0.
  uint32_t tag() { return in_.ReadTag(); }
  // An int32 field's value (a varint, cut to 32 bits as the parser does).
  bool int32(int32_t* value) {
    uint32_t raw = 0;
    if (!in_.ReadVarint32(&raw)) return false;
    *value = static_cast<int32_t>(raw);
    return true;
  }
  // A length-delimited field's bytes, where they lie.
  bool view(std::string_view* out) {
    uint32_t length = 0;
    if (!in_.ReadVarint32(&length) || length > static_cast<uint32_t>(INT_MAX)) return false;
    const std::size_t at = position();
    if (!in_.Skip(static_cast<int>(length))) return false;
    *out = bytes_.substr(at, length);
    return true;
  }
  // Passes over the field `tag` began, as the parser passes over unknown
  // fields.
  bool skip(uint32_t tag) { return WireFormatLite::SkipField(&in_, tag); }

 private:
  std::string_view bytes_;
  google::protobuf::io::CodedInputStream in_;
};

}  // namespace kesto::util
