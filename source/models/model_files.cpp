#include "models/model_files.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logsink/logger.h"
#include "models/payload_scrambler.h"

namespace kesto::ml_core {
namespace {

// The built-in metadata key and the terminating zero, XORed with kKeyMask.
// The key is in plain only in a thread's record and, for one read, in the
// text handed to the scrambler.
constexpr std::array<unsigned char, 33> kKeyMask = {
    0x1f, 0x7a, 0xfa, 0x7f, 0xf8, 0xf0, 0x37, 0x91, 0x31, 0xf0, 0xa4, 0x4a, 0x1b, 0x19, 0x21, 0x47, 0x26,
    0xd4, 0x71, 0x70, 0x9f, 0x74, 0x2e, 0x58, 0xa8, 0xf9, 0x17, 0x7c, 0x0f, 0x07, 0x7d, 0xc0, 0x05};
constexpr std::array<unsigned char, 33> kMaskedKey = {
    0x54, 0x20, 0xcb, 0x2b, 0xce, 0xb8, 0x5a, 0xc7, 0x78, 0xc4, 0xdd, 0x7b, 0x62, 0x69, 0x18, 0x1f, 0x53,
    0xe1, 0x2b, 0x31, 0xc8, 0x31, 0x54, 0x3f, 0xfd, 0xc8, 0x25, 0x0b, 0x76, 0x54, 0x0c, 0x8a, 0x05};

void wipe(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

void apply_mask(std::vector<unsigned char>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= kKeyMask[i % kKeyMask.size()];
}

// Each thread's copy of the key: masked until its first use, zeroed when the
// thread ends.
struct KeyRecord {
  std::vector<unsigned char> bytes;  // key text, terminating zero
  bool still_masked = false;
  bool initialised = false;
  ~KeyRecord() { wipe(bytes.data(), bytes.size()); }
};
thread_local KeyRecord key_record;

// The key text for one use; the caller wipes it.
std::string metadata_key_text() {
  KeyRecord& record = key_record;
  if (!record.initialised) {
    const char* setting = std::getenv(kMetadataKeyVariable);
    if (setting && *setting) {
      std::string text(setting);
      // The setting's value is a secret: name the setting, never show it.
      if (text.size() != 32)
        Logging::logger.log(4, "the setting {} must be 32 bytes long, it has {}", kMetadataKeyVariable, text.size());
      record.bytes.assign(text.begin(), text.end());
      record.bytes.push_back(0);
      wipe(text.data(), text.size());
      apply_mask(record.bytes);
    } else {
      record.bytes.assign(kMaskedKey.begin(), kMaskedKey.end());
    }
    record.still_masked = true;
    record.initialised = true;
  }
  if (record.still_masked) {
    apply_mask(record.bytes);
    record.still_masked = false;
  }
  std::string key;
  for (unsigned char c : record.bytes) {
    if (c == 0) break;
    key.push_back(static_cast<char>(c));
  }
  return key;
}

class WipedKey {
 public:
  WipedKey() : text(metadata_key_text()) {}
  ~WipedKey() { wipe(text.data(), text.size()); }
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  std::string text;
};

bool parse_bytes(const std::vector<char>& bytes, google::protobuf::Message& message) {
  return bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
         message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

std::optional<std::vector<char>> read_model_file(const std::string& path, int block, std::string* problem) {
  const auto refuse = [&](const char* line, std::string why) -> std::optional<std::vector<char>> {
    Logging::logger.log(4, fmt::runtime(line), path);
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  // Opened without blocking and checked on the open descriptor: a FIFO (or a
  // link to one) would otherwise block the open for ever, and a check by path
  // before opening could be raced.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return refuse("{} does not exist", "it does not exist");
    return refuse("{} could not be opened", std::string("it could not be opened: ") + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // A folder or device has no size to read up to.
  if (::fstat(fd, &info) != 0) {
    return refuse("{} could not be opened", std::string("its status could not be read: ") + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) return refuse("{} could not be opened", "it is a folder, not a file");
  if (!S_ISREG(info.st_mode)) return refuse("{} could not be opened", "it is not a regular file");
  const int64_t size = info.st_size;
  const int64_t step = block > 0 ? block : 1;
  Logging::logger.log(0, "size {}", size);
  Logging::logger.log(0, "buffer size {}", step * (size / step + 1));
  // Read straight into the result: one copy of a model file, not two.
  std::vector<char> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    Logging::logger.log(4, "{}", "failed to allocated buffer");
    throw std::exception();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done != bytes.size()) return refuse("{} could not be read", "it could not be read to its end");
  return bytes;
}

bool read_protobuf_file(std::vector<char> bytes, google::protobuf::Message& message, std::string* problem) {
  const bool empty = bytes.empty();
  bool unscrambled;
  {
    WipedKey key;
    unscrambled = deobfuscate_payload(bytes, key.text);
  }
  // Bytes that did not unscramble are never parsed: they might parse.
  const bool parsed = unscrambled && parse_bytes(bytes, message);
  if (!parsed) {
    message.Clear();
    Logging::logger.log(4, "could not read protobuf file");
    if (problem) {
      *problem = empty         ? "the model bytes are empty"
                 : !unscrambled ? "the model bytes are no model description (they do not unscramble)"
                                : "the unscrambled model description does not parse";
    }
    return false;
  }
  return true;
}

bool obfuscate_model_description(std::vector<char>& bytes) {
  WipedKey key;
  return obfuscate_payload(bytes, key.text);
}

std::optional<std::vector<char>> load_file_from_path(const std::string& path, bool unscramble,
                                                     const std::string& key) {
  Logging::logger.log(1, "load from path: {}", path);
  auto bytes = read_model_file(path, 16);
  if (!bytes || !unscramble) return bytes;
  std::array<char, 32> block{};
  std::copy_n(key.begin(), std::min<std::size_t>(key.size(), block.size()), block.begin());
  KeyWords words;
  for (int j = 0; j < 4; ++j) std::memcpy(&words[j], block.data() + 8 * j, 8);
  wipe(block.data(), block.size());
  // Payload files may also be stored plain: those come back as read. A file
  // that starts like a container is one, and must unscramble.
  const bool container = has_container_magic(*bytes);
  const bool decoded = container && decode_payload(*bytes, words);
  wipe(words.data(), sizeof words);
  if (container && !decoded) {
    Logging::logger.log(4, "{} could not be unscrambled", path);
    return std::nullopt;
  }
  return bytes;
}

std::string saved_tensor_problem(const basic_types::KestoTensor& tensor) {
  // The key holds only 32 bits of the hash and the container no checksum, so
  // bytes unscrambled with a wrong key now and then parse as a message.
  if (!basic_types::ColorFormatMessage_IsValid(tensor.color_format()) ||
      !basic_types::NormalizationEnumMessage_IsValid(tensor.value_range()) ||
      !basic_types::OrderMessage_IsValid(tensor.order())) {
    return "invalid tag";
  }
  int element_bytes = 0;
  switch (tensor.data_type()) {
    case basic_types::INT_32:
    case basic_types::FLOAT_32:
      element_bytes = 4;
      break;
    case basic_types::KESTO_BYTE:
    case basic_types::KESTO_BOOL:
      element_bytes = 1;
      break;
    case basic_types::FLOAT_16:
    case basic_types::SHORT:
      element_bytes = 2;
      break;
    case basic_types::INT_64:
    case basic_types::FLOAT_64:
    case basic_types::COMPLEX_64:
      element_bytes = 8;
      break;
    default:
      return "invalid element type";
  }
  // The archive is a zip file that stores the elements uncompressed.
  const std::string& archive = tensor.torch_tensor();
  if (archive.size() < 4 || archive.compare(0, 4, "PK\x03\x04") != 0) return "no tensor archive";
  uint64_t bytes = static_cast<uint64_t>(element_bytes);
  for (const int32_t size : tensor.sizes()) {
    if (size < 0) return "negative size";
    if (size != 0 && bytes > archive.size() / static_cast<uint64_t>(size)) return "sizes exceed the stored bytes";
    bytes *= static_cast<uint64_t>(size);
  }
  if (bytes > archive.size()) return "sizes exceed the stored bytes";
  return {};
}

basic_types::KestoTensor load_tensor_file(const std::string& path, KestoHash hash) {
  std::string unread;
  auto read = read_model_file(path, 1, &unread);
  if (!read) throw UnreadableFileError("saved tensor " + path + " cannot be read: " + unread);
  std::vector<char> bytes = std::move(*read);
  if (!deobfuscate_payload(bytes, hash.to_hex(32))) {
    Logging::logger.log(4, "{}", "tensor reading failed");
    throw std::runtime_error("tensor reading failed: " + path);
  }
  basic_types::KestoTensor tensor;
  if (!parse_bytes(bytes, tensor)) {
    Logging::logger.log(4, "{}", "tensor loading failed");
    throw std::runtime_error("tensor loading failed: " + path);
  }
  const std::string problem = saved_tensor_problem(tensor);
  if (!problem.empty()) {
    Logging::logger.log(4, "{}", "tensor loading failed");
    throw std::runtime_error("tensor loading failed: " + path + " (" + problem + ")");
  }
  return tensor;
}

std::optional<std::string> payload_file_path(const std::string& directory, const std::string& file_name) {
  const bool plain = file_name.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
                     file_name.find("..") == std::string::npos;
  if (!plain) {
    Logging::logger.log(4, "payload file name {} is not a plain name", file_name);
    return std::nullopt;
  }
  return (std::filesystem::path(directory) / (file_name + ".bin")).string();
}

}  // namespace kesto::ml_core
