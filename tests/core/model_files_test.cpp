/*
 * Tests for reading model files in ml_core. read_model_file reads a whole file into a buffer and
 * refuses missing files, folders, short reads and FIFOs. read_protobuf_file unscrambles a model
 * description with a metadata key, which each thread takes from a setting, and then parses it. A
 * payload is either embedded in the description or kept in a ".bin" file beside it, found with
 * payload_file_path and loaded with load_file_from_path. load_tensor_file reads saved tensors
 * under a key made from a KestoHash, and CaptureLog checks what each failure reports.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "../../fuzz/container_masking.h"
#include "logsink/capture_sink.h"
#include "model_file_writer.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"
#include "scrambled_parts.h"

namespace kesto::ml_core {
namespace {

using google::protobuf::util::MessageDifferencer;
using Logging::CaptureLog;
using test::bytes_of;
using test::TempDir;
using test::write_file;

// Lets the debug and trace lines through for one test.
class AllLevels {
 public:
  // Saves the current level and opens all levels. The destructor restores the level even when an
  // assertion leaves the scope early.
  AllLevels() : saved_(Logging::logger.getLoggingLevel()) { Logging::logger.setLoggingLevel(0); }
  ~AllLevels() { Logging::logger.setLoggingLevel(saved_); }

 private:
  int saved_;
};

// Exactly 32 characters, so it serves as a key with no padding or cutting. Shorter ids are filled
// with zero bytes and longer ones are cut to 32.
const std::string kPayloadId = "abcdefghijklmnopqrstuvwxyz012345";

// A description with a nested tensor descriptor, a oneof member, repeated fields and a payload id,
// so a round trip covers each kind of field.
model_metadata::ExportedModel sample_model() {
  model_metadata::ExportedModel model;
  model.set_name("sample");
  model.set_pretty_name("Sample model");
  model.add_licenses()->set_url("https://example.org/licence");
  auto* input = model.add_inputs();
  input->set_name("image");
  auto* tensor = input->mutable_content()->mutable_meta_tensor();
  tensor->set_data_type(basic_types::FLOAT_32);
  tensor->set_order(basic_types::BCHW);
  auto* rule = input->add_input_sizes();
  rule->set_min(-1);
  rule->set_modulo_by(8);
  model.add_outputs()->mutable_content()->mutable_int_list_entry();
  model.add_backends(basic_types::TORCHSCRIPT_CPU_FP32);
  model.mutable_torchscript_model()->set_id(kPayloadId);
  return model;
}

TEST(ModelFiles, ReadWholeFiles) {
  TempDir dir;
  write_file(dir.path() / "empty", {});
  write_file(dir.path() / "thirty-two", std::vector<char>(32, 'k'));
  const std::string missing = (dir.path() / "missing").string();
  const std::string folder = dir.path().string();

  CaptureLog log;
  const auto empty = read_model_file((dir.path() / "empty").string(), 16);
  // An empty file is a success that yields an empty buffer, not a failure.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  log.clear();
  std::optional<std::vector<char>> exact;
  {
    AllLevels all;
    exact = read_model_file((dir.path() / "thirty-two").string(), 16);
  }
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::vector<char>(32, 'k'));
  // With a second argument of 16, a 32-byte file gets a buffer of 32 + 16 = 48. The buffer is the
  // file size plus that argument.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"size 32", "buffer size 48"}));

  log.clear();
  // A missing path and a folder fail with different messages: "does not exist" for the first,
  // "could not be opened" for the second.
  EXPECT_FALSE(read_model_file(missing, 16));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{missing + " does not exist"}));

  log.clear();
  EXPECT_FALSE(read_model_file(folder, 16));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{folder + " could not be opened"}));
}

TEST(ModelFiles, ShortReadIsAFailure) {
  // Kernel attribute files state a size of a page and hold a few bytes.
  const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
  std::error_code error;
  // Skipped when the file is absent or its stated size is 64 or less. Otherwise the file states
  // more bytes than a read returns.
  if (std::filesystem::file_size(path, error) <= 64 || error) GTEST_SKIP() << "no short file here";
  CaptureLog log;
  EXPECT_FALSE(read_model_file(path, 16));
  EXPECT_TRUE(log.contains(path + " could not be read"));
}

TEST(ModelFiles, DescriptionReadsBackWithTheMetadataKeyOnly) {
  const auto model = sample_model();
  CaptureLog log;
  model_metadata::ExportedModel read;
  // The test helper scrambles with the built-in metadata key, so this read succeeds and logs no
  // failure.
  ASSERT_TRUE(read_protobuf_file(test::model_description_bytes(model), read));
  EXPECT_TRUE(MessageDifferencer::Equals(read, model));
  EXPECT_FALSE(log.contains("could not read protobuf file"));

  struct Case {
    const char* what;
    std::vector<char> bytes;
  };
  // Each case has to fail, clear the message (the "stale" name becomes empty) and log the failure,
  // so nothing from a failed read is left behind.
  const Case cases[] = {
      {"another key", test::scrambled_payload(bytes_of(model.SerializeAsString()), kPayloadId)},
      // Plain bytes that would parse are not taken for a description.
      {"not scrambled", bytes_of(model.SerializeAsString())},
      {"not a description",
       [] {
         std::vector<char> bytes = bytes_of("\x12\x05xy");  // name runs past the end
         // Scrambled with the description key so unscrambling succeeds and only parsing fails.
         obfuscate_model_description(bytes);
         return bytes;
       }()},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    model_metadata::ExportedModel message;
    message.set_name("stale");
    EXPECT_FALSE(read_protobuf_file(c.bytes, message));
    EXPECT_EQ(message.name(), "");
    EXPECT_TRUE(log.contains("could not read protobuf file"));
  }
}

TEST(ModelFiles, EveryThreadReadsWithItsOwnKeyRecord) {
  const std::vector<char> bytes = test::model_description_bytes(sample_model());
  // One counter per thread, so no thread writes another's slot. All four have to reach 20.
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        model_metadata::ExportedModel message;
        if (read_protobuf_file(bytes, message) && message.name() == "sample") ++ok[t];
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, std::vector<int>(4, 20));
}

TEST(ModelFiles, MetadataKeyIsASetting) {
  AllLevels all;
  CaptureLog log;
  const std::vector<char> built_in = test::model_description_bytes(sample_model());
  ::setenv(kMetadataKeyVariable, "another-key-of-exactly-32-bytes!", 1);
  // A thread takes the setting when it first needs the key.
  std::optional<bool> reads_built_in, reads_own;
  // The read runs in a new thread so the setting is taken fresh. Built-in bytes then fail, while
  // bytes made inside the same thread read back.
  std::thread([&] {
    model_metadata::ExportedModel message;
    reads_built_in = read_protobuf_file(built_in, message);
    const std::vector<char> own = test::model_description_bytes(sample_model());
    reads_own = read_protobuf_file(own, message) && message.name() == "sample";
  }).join();
  ::unsetenv(kMetadataKeyVariable);
  EXPECT_EQ(reads_built_in, false);
  EXPECT_EQ(reads_own, true);
  // The key's value never appears in any log line.
  for (const auto& text : log.texts()) EXPECT_EQ(text.find("another-key"), std::string::npos) << text;
}

TEST(ModelFiles, PayloadEmbeddedOrBesideTheDescription) {
  TempDir dir;
  // The explicit length keeps the embedded zero byte, and the 0xFF byte is not valid UTF-8, so
  // only a bytes path carries it through.
  const std::vector<char> payload = bytes_of(std::string("\x00\x01 model bytes \xFF", 16));

  auto embedded = sample_model();
  const auto scrambled = test::scrambled_payload(payload, kPayloadId);
  // The embedded payload is stored already scrambled under the model id.
  embedded.mutable_torchscript_model()->mutable_payload()->set_raw_bytes(scrambled.data(), scrambled.size());
  write_file(dir.path() / "embedded.model", test::model_description_bytes(embedded));

  auto beside = sample_model();
  // The name "net" resolves to net.bin in the description's folder.
  beside.mutable_torchscript_model()->mutable_payload()->set_filename("net");
  write_file(dir.path() / "beside.model", test::model_description_bytes(beside));
  write_file(dir.path() / "net.bin", test::scrambled_payload(payload, kPayloadId));

  for (const char* name : {"embedded.model", "beside.model"}) {
    SCOPED_TRACE(name);
    const auto bytes = read_model_file((dir.path() / name).string(), 16);
    ASSERT_TRUE(bytes);
    model_metadata::ExportedModel model;
    ASSERT_TRUE(read_protobuf_file(*bytes, model));
    const auto& p = model.torchscript_model().payload();
    std::optional<std::vector<char>> loaded;
    if (p.has_raw_bytes()) {
      std::vector<char> raw(p.raw_bytes().begin(), p.raw_bytes().end());
      // Unscrambled in place with the model id; loaded stays empty if that fails.
      if (deobfuscate_payload(raw, model.torchscript_model().id())) loaded = raw;
    } else {
      const auto path = payload_file_path(dir.path().string(), p.filename());
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, (dir.path() / "net.bin").string());
      loaded = load_file_from_path(*path, true, model.torchscript_model().id());
    }
    EXPECT_EQ(loaded, payload);
  }
}

TEST(ModelFiles, PayloadFileKeys) {
  TempDir dir;
  const std::vector<char> payload = bytes_of("payload bytes");
  const std::string short_id = "short-id";
  std::string padded = short_id;
  // Filled with zero bytes up to 32, as the loader does with a short key.
  padded.resize(32, '\0');
  write_file(dir.path() / "short.bin", test::scrambled_payload(payload, padded));
  write_file(dir.path() / "long.bin", test::scrambled_payload(payload, kPayloadId));
  write_file(dir.path() / "plain.bin", payload);
  const auto path = [&](const char* name) { return (dir.path() / name).string(); };

  struct Case {
    const char* what;
    std::string file;
    std::string key;
    std::optional<std::vector<char>> expected;
  };
  const Case cases[] = {
      {"short id filled with zero bytes", path("short.bin"), short_id, payload},
      {"long id cut to 32 bytes", path("long.bin"), kPayloadId + "-and-more", payload},
      {"plain file comes back as it is", path("plain.bin"), kPayloadId, payload},
      {"missing file", path("missing.bin"), kPayloadId, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AllLevels all;
    CaptureLog log;
    EXPECT_EQ(load_file_from_path(c.file, true, c.key), c.expected);
    ASSERT_FALSE(log.texts().empty());
    // The first debug line always names the path, which is why AllLevels is needed here.
    EXPECT_EQ(log.texts().front(), "load from path: " + c.file);
    if (!c.expected) {
      EXPECT_TRUE(log.contains(c.file + " does not exist"));
    }
  }
  const auto as_read = load_file_from_path(path("long.bin"), false, kPayloadId);
  ASSERT_TRUE(as_read);
  // Read without unscrambling, so the scrambled bytes differ from the payload.
  EXPECT_NE(*as_read, payload);
}

TEST(ModelFiles, PayloadFileNamesArePlainNames) {
  struct Case {
    std::string directory, name;
    std::optional<std::string> path;
  };
  // ".bin" is appended and a trailing slash on the folder is not doubled. An empty folder gives
  // the bare name, and an empty name still gives ".bin". A name containing "..", "/", "\\" or a
  // zero byte is refused, while single dots are kept.
  const Case cases[] = {
      {"/models", "net", "/models/net.bin"},
      {"/models/", "net", "/models/net.bin"},
      {"", "net", "net.bin"},
      {"/models", "", "/models/.bin"},
      {"/models", "net.v2", "/models/net.v2.bin"},
      {"/models", "../net", std::nullopt},
      {"/models", "..", std::nullopt},
      {"/models", "a..b", std::nullopt},
      {"/models", "sub/net", std::nullopt},
      {"/models", "/etc/passwd", std::nullopt},
      {"/models", "sub\\net", std::nullopt},
      {"/models", std::string("net\0x", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_file_path(c.directory, c.name), c.path) << c.name;
}

// A saved tensor of 1 x 3 x 2 x 2 floats: an archive's zip signature and
// room for the 12 floats the sizes state.
basic_types::KestoTensor small_saved_tensor() {
  basic_types::KestoTensor tensor;
  // 48 zero bytes is room for 12 floats of 4 bytes each.
  tensor.set_torch_tensor(std::string("PK\x03\x04", 4) + std::string(48, '\0'));
  tensor.set_order(basic_types::BCHW);
  tensor.set_data_type(basic_types::FLOAT_32);
  for (int s : {1, 3, 2, 2}) tensor.add_sizes(s);
  return tensor;
}

TEST(ModelFiles, SavedTensorFiles) {
  TempDir dir;
  const basic_types::KestoTensor tensor = small_saved_tensor();
  const KestoHash hash(1, 2, 3, 4);
  // Keys share their first 24 characters; this one differs in all the rest.
  const KestoHash other(0x123456A3, 0, 0, 0);
  ASSERT_EQ(hash.to_hex(32).substr(24), "ffffffdf");
  ASSERT_EQ(other.to_hex(32).substr(24), "12345678");

  // The wrong key must show in the padding, before the tensor is parsed.
  const std::vector<char> bytes = testing::scrambled_with_padding(bytes_of(tensor.SerializeAsString()), hash.to_hex(32), 64);
  ASSERT_FALSE(bytes.empty());
  write_file(dir.path() / "t.bin", bytes);
  std::vector<char> garbage = bytes_of("\x0A\x09xy");
  ASSERT_TRUE(obfuscate_payload(garbage, hash.to_hex(32)));
  write_file(dir.path() / "garbage.bin", garbage);
  const std::string saved = (dir.path() / "t.bin").string();

  // The right hash gives back a tensor equal to the one saved.
  EXPECT_TRUE(MessageDifferencer::Equals(load_tensor_file(saved, hash), tensor));

  CaptureLog log;
  // A wrong key fails while reading ("tensor reading failed"). Garbage under the right key
  // unscrambles and fails at loading ("tensor loading failed").
  EXPECT_THROW(load_tensor_file(saved, other), std::exception);
  EXPECT_TRUE(log.contains("tensor reading failed"));
  EXPECT_THROW(load_tensor_file((dir.path() / "garbage.bin").string(), hash), std::exception);
  EXPECT_TRUE(log.contains("tensor loading failed"));
  // A missing file surfaces as std::bad_optional_access.
  EXPECT_THROW(load_tensor_file((dir.path() / "missing.bin").string(), hash), std::bad_optional_access);
}

// A saved tensor that cannot be read at all fails as before (a
// std::bad_optional_access), but says which path and why.
TEST(ModelFiles, UnreadableSavedTensorPathsAreNamedWithTheReason) {
  TempDir dir;
  // A folder named like a tensor file, and a plain file that a path tries to descend into.
  std::filesystem::create_directories(dir.path() / "folder.bin");
  write_file(dir.path() / "plain", bytes_of("x"));
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir.path() / "missing.bin").string(), "it does not exist"},
      {(dir.path() / "plain" / "below-a-file.bin").string(), "it does not exist"},
      {(dir.path() / "folder.bin").string(), "it is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      load_tensor_file(c.path, KestoHash(1, 2, 3, 4));
      ADD_FAILURE() << "no exception";
    } catch (const std::bad_optional_access& e) {
      // The message names the path and the reason, after the "saved tensor" prefix.
      EXPECT_EQ(std::string(e.what()), "saved tensor " + c.path + " cannot be read: " + c.reason);
    }
  }
}

}  // namespace
}  // namespace kesto::ml_core

namespace kesto::ml_core {
namespace {

// The type is checked on the open file, which is opened without blocking:
// a FIFO, or a link to one, fails at once instead of waiting for a writer.
// The container fuzz target masks its inputs with one key and reads them as
// saved tensors (with its hash) and as model descriptions (with its key as
// the setting): that key must be the one those readers use, or mutations
// never get past unscrambling to the parsing.
TEST(ModelFiles, FuzzHarnessKeyIsTheKeyOfTheReadersItFeeds) {
  TempDir dir;
  const basic_types::KestoTensor tensor = small_saved_tensor();
  std::vector<char> bytes = bytes_of(tensor.SerializeAsString());
  // Scrambled with the fuzz harness key and read back with its tensor hash, so this key and that
  // hash have to belong together.
  ASSERT_TRUE(obfuscate_payload(bytes, fuzz::kKey));
  write_file(dir.path() / "t.bin", bytes);
  EXPECT_TRUE(MessageDifferencer::Equals(load_tensor_file((dir.path() / "t.bin").string(), fuzz::kTensorHash), tensor));

  ::setenv(kMetadataKeyVariable, fuzz::kKey.c_str(), 1);
  std::optional<bool> reads;
  // A new thread, so the setting is read when the key is first needed. The description is
  // scrambled with the same key before it is read.
  std::thread([&] {
    model_metadata::ExportedModel model;
    model.set_name("fuzzed");
    std::vector<char> description = bytes_of(model.SerializeAsString());
    model_metadata::ExportedModel back;
    reads = obfuscate_payload(description, fuzz::kKey) && read_protobuf_file(description, back) &&
            back.name() == "fuzzed";
  }).join();
  ::unsetenv(kMetadataKeyVariable);
  EXPECT_EQ(reads, true);
}

TEST(ModelFiles, FifosAndLinksToThemFailAtOnce) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  // Mode 0600 lets only the owner read or write the FIFO.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir.path() / "model.bin").string();
  std::filesystem::create_symlink(fifo, link);
  for (const std::string& path : {fifo, link}) {
    CaptureLog log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_model_file(path, 16));
    EXPECT_FALSE(load_file_from_path(path, true, kPayloadId));
    // Two seconds bounds the wait. A blocking open would wait for a writer that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(log.contains(path + " could not be opened")) << path;
  }
}

// A file that starts with valid magic numbers is a container: when it does
// not unscramble (cut short, another key), that is a failure, not plain
// bytes handed back as the payload; the log says which check failed.
TEST(ModelFiles, ContainersThatDoNotUnscrambleFailToLoad) {
  TempDir dir;
  const std::vector<char> payload(3000, 'p');
  const std::vector<char> scrambled = test::scrambled_payload(payload, kPayloadId);
  std::string other_key = kPayloadId;
  // Changes the first character, using 'y' if it is already 'x', so the key always differs.
  other_key[0] = other_key[0] == 'x' ? 'y' : 'x';
  struct Case {
    const char* what;
    std::vector<char> bytes;
    std::string key;
    std::string reason;
  };
  // Removing 400 bytes cuts into the payload. Keeping 18 bytes leaves only the magic numbers. The
  // wrong key has no specific reason to check.
  const Case cases[] = {
      {"cut in the payload", std::vector<char>(scrambled.begin(), scrambled.end() - 400), kPayloadId,
       "does not fit the container"},
      {"cut after the magic numbers", std::vector<char>(scrambled.begin(), scrambled.begin() + 18), kPayloadId,
       "container of 18 bytes is too short"},
      {"another key", scrambled, other_key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir.path() / "payload.bin").string();
    write_file(path, c.bytes);
    CaptureLog log;
    EXPECT_EQ(load_file_from_path(path, true, c.key), std::nullopt);
    EXPECT_TRUE(log.contains(path + " could not be unscrambled"));
    if (!c.reason.empty()) {
      bool said = false;
      for (const auto& text : log.texts()) said = said || text.find(c.reason) != std::string::npos;
      EXPECT_TRUE(said) << c.reason;
    }
  }
  // The whole container, and plain bytes, still load.
  const std::string path = (dir.path() / "payload.bin").string();
  write_file(path, scrambled);
  // Both the intact container and unscrambled plain bytes load as the payload.
  EXPECT_EQ(load_file_from_path(path, true, kPayloadId), payload);
  write_file(path, payload);
  EXPECT_EQ(load_file_from_path(path, true, kPayloadId), payload);
}

TEST(ModelFiles, MetadataKeyOfTheWrongLengthIsReportedByNameOnly) {
  CaptureLog log;
  const std::vector<char> bytes = test::model_description_bytes(sample_model());
  ::setenv(kMetadataKeyVariable, "secret-but-too-short", 1);
  std::thread([&] {
    model_metadata::ExportedModel message;
    // The 20-byte key is refused, so the read fails.
    EXPECT_FALSE(read_protobuf_file(bytes, message));
  }).join();
  ::unsetenv(kMetadataKeyVariable);
  EXPECT_TRUE(log.contains("the setting KESTO_METADATA_KEY must be 32 bytes long, it has 20"));
  // The log gives the length but never the value.
  for (const auto& text : log.texts()) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace kesto::ml_core
