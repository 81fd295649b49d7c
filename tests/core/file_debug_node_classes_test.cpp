// File and debugging node classes as both builds declare them: their
// descriptions, hashes and equality, and the checks a saved tensor file
// passes before its message is trusted.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "computation_graph/nodes/debug_nodes.h"
#include "computation_graph/node_registry.h"
#include "computation_graph/nodes/file_nodes.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/file_ops.h"
#include "computation_graph/ops/graph_inputs.h"
#include "failure.h"
#include "model_file_writer.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"
#include "scrambled_parts.h"

namespace {

namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
using kesto::testing::failureOf;
using kesto::test::TempDir;

// Ones in BCHW, FLOAT_32 and RGB on the CPU: the plain input every writer and debug node below
// takes.
std::shared_ptr<ops::BaseOp> ones(std::vector<int64_t> sizes) {
  return std::make_shared<ops::OnesOp>(sizes, ml::BCHW, ml::CPU, ml::FLOAT_32, ml::RGB);
}

// A message as the writer makes it, with `archive_bytes` bytes of archive.
basic_types::KestoTensor message(std::vector<int32_t> sizes, basic_types::DataTypeMessage type,
                                 std::size_t archive_bytes) {
  // The archive starts with the four signature bytes that the "no tensor archive" check looks for.
  // It is then zero-padded to archive_bytes, or left at four bytes if fewer are asked for.
  basic_types::KestoTensor m;
  std::string archive("PK\x03\x04", 4);
  archive.resize(std::max<std::size_t>(archive_bytes, 4), '\0');
  m.set_torch_tensor(archive);
  m.set_order(basic_types::BCHW);
  m.set_color_format(basic_types::RGB);
  m.set_value_range(basic_types::ZERO_TO_ONE);
  m.set_data_type(type);
  // Sizes are written as given, negative or huge ones too, so the cases can put in sizes the
  // checks must refuse.
  for (int32_t s : sizes) m.add_sizes(s);
  return m;
}

// Scrambled with a long padding, so that a wrong key shows in the padding,
// before the tensor is parsed.
std::string write_saved(const std::filesystem::path& path, const basic_types::KestoTensor& m, ml::KestoHash hash) {
  // The key is the hash's 32-character hex text. The serialised message is scrambled with 64 bytes
  // of padding before it is written.
  const std::vector<char> bytes =
      kesto::testing::scrambled_with_padding(kesto::test::bytes_of(m.SerializeAsString()), hash.to_hex(32), 64);
  // An empty result would write an empty file and make every later load fail for the wrong reason.
  EXPECT_FALSE(bytes.empty());
  kesto::test::write_file(path, bytes);
  // The path is returned as a string, as the loaders take it and the expected failure messages
  // quote it.
  return path.string();
}

TEST(SavedTensorChecks, MessagesThatDisagreeWithThemselvesAreRefused) {
  struct Case {
    const char* what;
    basic_types::KestoTensor m;
    std::string problem;
  };
  // Takes a copy of a valid message, changes one field and returns it, so each refused case
  // differs from an accepted one in a single field.
  auto with = [](basic_types::KestoTensor m, auto change) {
    change(m);
    return m;
  };
  // An empty problem means the message is accepted. Sizes are checked against the archive's
  // length: {1, 3, 2, 2} floats need 48 bytes, so 47 is refused. Four doubles need exactly 32
  // bytes, which passes. 65536^4 is 2^64 elements and overflows, and it is reported as exceeding
  // the bytes and not as a crash.
  const Case cases[] = {
      {"as written", message({1, 3, 2, 2}, basic_types::FLOAT_32, 100), ""},
      {"no elements", message({0, 3}, basic_types::INT_64, 4), ""},
      {"bytes for exactly the elements", message({2, 2}, basic_types::FLOAT_64, 32), ""},
      {"one element more than the bytes", message({1, 3, 2, 2}, basic_types::FLOAT_32, 47),
       "sizes exceed the stored bytes"},
      {"sizes whose product overflows", message({65536, 65536, 65536, 65536}, basic_types::KESTO_BYTE, 100),
       "sizes exceed the stored bytes"},
      {"negative size", message({1, -3}, basic_types::FLOAT_32, 100), "negative size"},
      {"element type the engine has no size for", message({1}, basic_types::FLOAT_32_16, 100),
       "invalid element type"},
      {"element type out of the schema",
       with(message({1}, basic_types::FLOAT_32, 100),
            [](auto& m) { m.set_data_type(static_cast<basic_types::DataTypeMessage>(77)); }),
       "invalid element type"},
      {"order out of the schema",
       with(message({1}, basic_types::FLOAT_32, 100),
            [](auto& m) { m.set_order(static_cast<basic_types::OrderMessage>(1000)); }),
       "invalid tag"},
      {"colour format out of the schema",
       with(message({1}, basic_types::FLOAT_32, 100),
            [](auto& m) { m.set_color_format(static_cast<basic_types::ColorFormatMessage>(-4)); }),
       "invalid tag"},
      {"archive without its signature",
       with(message({1}, basic_types::FLOAT_32, 100), [](auto& m) { m.set_torch_tensor(std::string(100, 'P')); }),
       "no tensor archive"},
  };
  // saved_tensor_problem only inspects the message; no file or key is involved.
  for (const auto& c : cases) EXPECT_EQ(ml::saved_tensor_problem(c.m), c.problem) << c.what;
}

TEST(SavedTensorChecks, DamagedOrForeignFilesFailWithThePath) {
  TempDir dir;
  // One key writes both files, so every failure below comes from the content and never from a
  // wrong key.
  const ml::KestoHash hash(1, 2, 3, 4);
  const std::string good = write_saved(dir.path() / "good.bin", message({1, 3, 2, 2}, basic_types::FLOAT_32, 64), hash);
  // 1 × 3 × 200 × 200 floats need 480000 bytes, far more than the 64 bytes stored, so this file
  // decrypts correctly but fails the size check.
  const std::string inconsistent =
      write_saved(dir.path() / "sizes.bin", message({1, 3, 200, 200}, basic_types::FLOAT_32, 64), hash);
  std::vector<char> bytes = kesto::test::bytes_of(std::string(1, '\0'));
  {
    // Reads the whole good file back so truncated copies of it can be written.
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Cuts from one byte short down to three bytes. Each cut file must fail as a runtime_error whose
  // message holds its path, whether the cut falls in the padding, the message or the archive.
  for (std::size_t keep : {bytes.size() - 1, bytes.size() / 2, std::size_t{20}, std::size_t{3}}) {
    const auto path = dir.path() / ("cut" + std::to_string(keep) + ".bin");
    kesto::test::write_file(path, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(keep)));
    const auto f = failureOf([&] { ml::load_tensor_file(path.string(), hash); });
    EXPECT_EQ(f.kind, "runtime_error") << keep;
    EXPECT_NE(f.what.find(path.string()), std::string::npos) << f.what;
  }
  const auto f = failureOf([&] { ml::load_tensor_file(inconsistent, hash); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_EQ(f.what, "tensor loading failed: " + inconsistent + " (sizes exceed the stored bytes)");
  // The node's constructor loads the file itself, so the inconsistent file also stops the node
  // from being built.
  EXPECT_EQ(failureOf([&] { ops::FromSavedFileOp(inconsistent, hash); }).kind, "runtime_error");

  // Keys that differ from the right one in their last characters only leave
  // most of the keystream alone, and the format has no checksum: the padding
  // and the tensor's own checks refuse all but the odd one of them.
  int refused = 0;
  for (uint64_t k = 0; k < 3000; ++k) {
    // Multiplication by an odd constant is one to one modulo 2^64, so each k gives a different
    // first component. Any candidate whose hex key equals the right one is skipped next.
    const ml::KestoHash other(k * 2654435761u + 7, 0, 0, 0);
    if (other.to_hex(32) == hash.to_hex(32)) continue;
    try {
      ml::load_tensor_file(good, other);
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  // At most ten of the candidate keys may be accepted, because only the padding and the tensor's
  // own checks can refuse a wrong key.
  EXPECT_GE(refused, 2990);
}

TEST(FileNodeClasses, FromSavedFileDescribesTheFileAndTakesItsHash) {
  TempDir dir;
  const ml::KestoHash hash(11, 22, 33, 44);
  // SHORT elements with R format, so the node's type and colour format are seen to come from the
  // file and not from a default.
  auto m = message({2, 1, 4, 5}, basic_types::SHORT, 200);
  m.set_color_format(basic_types::R);
  const std::string first = write_saved(dir.path() / "a.bin", m, hash);
  // The same message and key at two paths, so any difference between the nodes below can only come
  // from the path.
  const std::string second = write_saved(dir.path() / "b.bin", m, hash);

  ops::FromSavedFileOp a(first, hash);
  ops::FromSavedFileOp b(second, hash);
  // The node's hash is the key it was given, so the two paths hash alike.
  EXPECT_EQ(a.hash(), hash);
  EXPECT_EQ(b.hash(), hash);
  EXPECT_EQ(a.get_sizes(), (std::vector<int64_t>{2, 1, 4, 5}));
  EXPECT_EQ(a.get_type(), ml::SHORT);
  EXPECT_EQ(a.get_order(), ml::BCHW);
  EXPECT_EQ(a.get_color_format(), ml::R);
  // The written message says ZERO_TO_ONE, yet the node reports an unknown value range.
  EXPECT_EQ(a.get_node()->get_element_options().meta_tensor().normalization().norm(),
            basic_types::UNKNOWN_VALUE_RANGE);
  // Consumers hash as they would over the node that computed the value.
  auto plus_a = std::make_shared<ops::SaveImageOp>(std::make_shared<ops::FromSavedFileOp>(first, hash), "x.png");
  auto plus_b = std::make_shared<ops::SaveImageOp>(std::make_shared<ops::FromSavedFileOp>(second, hash), "x.png");
  // The consumers' hashes match even though their inputs read different files.
  EXPECT_EQ(plus_a->hash(), plus_b->hash());

  // A missing file surfaces as std::bad_optional_access, not as the runtime_error used for damaged
  // files.
  EXPECT_THROW(ops::FromSavedFileOp((dir.path() / "missing.bin").string(), hash), std::bad_optional_access);
  // A key that differs in every character: keys differing in a few bytes
  // leave most of the keystream alone, and no checksum covers the data.
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(hash.to_long_long()));
  const ml::KestoHash other(11 + static_cast<uint32_t>(~low - low), 22, 33, 44);
  for (int i = 24; i < 32; ++i) ASSERT_NE(other.to_hex(32)[i], hash.to_hex(32)[i]);
  const auto wrong = failureOf([&] { ops::FromSavedFileOp(first, other); });
  EXPECT_EQ(wrong.kind, "runtime_error");
  EXPECT_EQ(wrong.what, "tensor reading failed: " + first);
}

TEST(FileNodeClasses, WritersAndDebugNodesTakeTheirInputsDescription) {
  auto input = ones({1, 3, 4, 6});
  // The serialised element options of the input are the reference. Each writer and debug node must
  // copy them byte for byte, whatever file or label it was given.
  const auto expected = input->get_node()->get_element_options().SerializeAsString();
  const std::vector<std::shared_ptr<ops::BaseOp>> built = {
      std::make_shared<ops::SaveToFileOp>(input, "t.bin", ml::KestoHash(1, 2, 3, 4)),
      std::make_shared<ops::SaveLUTCubeOp>(input, "t.cube", 2),
      std::make_shared<ops::SaveImageOp>(input, "t.png"),
      std::make_shared<ops::DebugValueOp>(input, "x"),
      std::make_shared<ops::DebugImageOp>(input, "x"),
      std::make_shared<ops::BaseOp>(kesto::CrashOp::make<0>(ops::input_node(input))),
  };
  for (const auto& op : built) {
    EXPECT_EQ(op->get_node()->get_element_options().SerializeAsString(), expected) << op->get_node()->get_op_name();
  }
  // A null input must throw at construction; any std::exception passes.
  EXPECT_THROW(ops::DebugValueOp(nullptr, "x"), std::exception);
}

TEST(FileNodeClasses, LabelsAndClassesEnterHashAndEquality) {
  auto input = ones({1, 1, 2, 2});
  ops::DebugValueOp a(input, "a");
  ops::DebugValueOp a2(input, "a");
  ops::DebugValueOp b(input, "b");
  ops::DebugImageOp image_a(input, "a");
  // Equal labels on the same input give equal hashes and equal nodes. Changing only the label or
  // only the class changes both.
  EXPECT_EQ(a.hash(), a2.hash());
  EXPECT_TRUE(*a.get_node() == *a2.get_node());
  EXPECT_NE(a.hash(), b.hash());
  EXPECT_FALSE(*a.get_node() == *b.get_node());
  EXPECT_NE(a.hash(), image_a.hash());
  EXPECT_FALSE(*a.get_node() == *image_a.get_node());

  ops::SaveToFileOp one(input, "t.bin", ml::KestoHash(1, 2, 3, 4));
  ops::SaveToFileOp other_key(input, "t.bin", ml::KestoHash(1, 2, 3, 5));
  ops::SaveToFileOp other_path(input, "u.bin", ml::KestoHash(1, 2, 3, 4));
  // Both the key and the path enter the writer's hash, unlike FromSavedFileOp, whose hash is only
  // its key.
  EXPECT_NE(one.hash(), other_key.hash());
  EXPECT_NE(one.hash(), other_path.hash());
  EXPECT_EQ(a.get_node()->get_op_name(), "DebugValueOp");
  // This class must stay out of the registry in this build, while every name in the list below
  // must be found.
  EXPECT_EQ(kesto::NodeRegistry::find("SleepAndPassTensor"), nullptr);  // full build only
  for (const char* name : {"FromSavedFileOp", "SaveToFileOp", "SaveLUTCubeOp", "SaveImageOp", "DebugValueOp",
                           "DebugImageOp", "CrashOp"}) {
    EXPECT_NE(kesto::NodeRegistry::find(name), nullptr) << name;
  }
}

}  // namespace
