// File and debugging nodes evaluated: saved tensor files round trip bit for
// bit, images and cube tables written and read back, the debug display hook,
// and the pass-through, sleeping and crashing nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/imgcodecs.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/graph_serialization.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/node_pattern.h"
#include "computation_graph/nodes/debug_nodes.h"
#include "computation_graph/nodes/file_nodes.h"
#include "computation_graph/nodes/full/sleep_and_pass.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/file_ops.h"
#include "computation_graph/ops/graph_inputs.h"
#include "computation_graph/ops/full/image_file_ops.h"
#include "failure.h"
#include "image/full/debug_display.h"
#include "logsink/capture_sink.h"
#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"
#include "model_file_writer.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"
#include "recorded_display.h"

namespace {

using kesto::NodePtr;
using kesto::ml_core::KestoTensor;
using kesto::testing::failureOf;
using kesto::testing::RecordedDisplay;
using kesto::test::TempDir;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
namespace cg = kesto::computation_graph;

// A graph input holding a given tensor, described as it is.
class HeldTensor final : public kesto::Node<HeldTensor, model_graph_nodes::NoneOp> {
 public:
  // The tensor run() hands back unchanged.
  KestoTensor held;
  void init_element_options() {}
  // Status 0 with the held tensor itself, so callers can check identity with is_same.
  kesto::NodeRunResult run() override { return {0, held}; }

  // Copies the tensor's sizes, order, element type, colour format and value range into the node's
  // meta tensor, so downstream nodes are described before anything runs. The static_casts assume
  // each library enum and its message enum share numeric values.
  static std::shared_ptr<ops::BaseOp> of(const KestoTensor& t) {
    // A process-wide counter, so every HeldTensor made by any test gets a different hash.
    static uint64_t made = 0;
    auto node = make<0>();
    node->held = t;
    auto* meta = node->mutable_meta_tensor();
    set_descriptor_sizes(*meta, t.tensor.sizes().vec());
    meta->set_order(static_cast<basic_types::OrderMessage>(t.order));
    meta->set_data_type(static_cast<basic_types::DataTypeMessage>(t.get_type()));
    meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(t.color_format));
    meta->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(t.value_range));
    node->set_hash(ml::KestoHash(++made, 9, 9, 9));
    return std::make_shared<ops::BaseOp>(node);
  }
};

// Returns the whole value, not just a tensor, so callers can check for none as well.
ml::KestoIValue evaluate(const std::shared_ptr<kesto::BaseNodeOp>& root) {
  kesto::computation_graph::GraphEvaluatorImpl evaluator(std::dynamic_pointer_cast<kesto::NodeOp>(root), false);
  const auto result = evaluator.evaluate_graph(nullptr);
  EXPECT_EQ(result.status, 0);
  return result.value;
}
KestoTensor evaluate_tensor(const std::shared_ptr<ops::BaseOp>& root) {
  return evaluate(root->get_node()).get_tensor();
}

// A tensor of random bytes (0 or 1 for booleans), so every bit pattern of
// the type can show up, NaNs included.
at::Tensor random_bits(const std::vector<int64_t>& sizes, at::ScalarType type) {
  // Booleans are drawn as 0 or 1 only.
  if (type == at::kBool) return at::randint(0, 2, sizes, at::kLong).to(at::kBool);
  at::Tensor t = at::empty(sizes, at::TensorOptions().dtype(type));
  // One random byte for every byte of storage.
  const at::Tensor bytes = at::randint(0, 256, {static_cast<int64_t>(t.nbytes())}, at::kLong).to(at::kByte);
  // Skipped when the tensor holds no bytes.
  if (t.nbytes() != 0) std::memcpy(t.data_ptr(), bytes.data_ptr(), t.nbytes());
  return t;
}

// Compares element type, sizes and raw bytes of contiguous copies, so identical NaN bit patterns
// count as equal where at::equal would report a mismatch.
bool same_bits(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.contiguous();
  const at::Tensor y = b.contiguous();
  return x.scalar_type() == y.scalar_type() && x.sizes() == y.sizes() &&
         std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()) == 0;
}

// Round-trips each of 9 scalar types in every order the OrderMessage enum lists, each through its
// own file.
TEST(SavedTensorFiles, EveryElementTypeAndOrderRoundTripsBitForBit) {
  TempDir dir;
  const at::ScalarType types[] = {at::kByte, at::kShort, at::kInt,          at::kLong, at::kHalf,
                                  at::kFloat, at::kDouble, at::kComplexFloat, at::kBool};
  const auto* orders = basic_types::OrderMessage_descriptor();
  int file = 0;
  for (const at::ScalarType type : types) {
    for (int o = 0; o < orders->value_count(); ++o) {
      const auto order = static_cast<ml::OrderEnum>(orders->value(o)->number());
      // Falls back to rank 3 when expectedDimsOfOrder throws for an order.
      int rank = 3;
      try {
        rank = ml::expectedDimsOfOrder(order);
      } catch (const std::exception&) {
      }
      std::vector<int64_t> sizes;
      // Each size is 2 to 4 and shifts with the file index: file 0 of rank 3 gets {2, 3, 4}, file
      // 1 gets {3, 4, 2}.
      for (int d = 0; d < rank; ++d) sizes.push_back(2 + (d + file) % 3);
      KestoTensor t;
      t.tensor = random_bits(sizes, type);
      t.order = order;
      t.color_format = ml::ARGB;
      t.value_range = ml::MINUS_ONE_TO_ONE;
      // file * 977 + 5 differs for every file, so no two files share a hash.
      const ml::KestoHash hash(static_cast<uint64_t>(file) * 977 + 5, 1, 2, 3);
      const std::string path = (dir.path() / ("t" + std::to_string(file++) + ".bin")).string();

      // evaluate_tensor must run before the source below is built, because that source reads this
      // file.
      auto saved = evaluate_tensor(std::make_shared<ops::SaveToFileOp>(HeldTensor::of(t), path, hash));
      EXPECT_TRUE(saved.tensor.is_same(t.tensor)) << "the save node passes its input on";
      // Sizes and order are read from the file when the node is constructed, before any
      // evaluation.
      auto source = std::make_shared<ops::FromSavedFileOp>(path, hash);
      EXPECT_EQ(source->hash(), hash);
      EXPECT_EQ(source->get_sizes(), sizes);
      EXPECT_EQ(source->get_order(), order);
      const KestoTensor loaded = evaluate_tensor(source);
      SCOPED_TRACE(std::string(c10::toString(type)) + " " + orders->value(o)->name());
      EXPECT_TRUE(same_bits(loaded.tensor, t.tensor));
      EXPECT_EQ(loaded.order, order);
      EXPECT_EQ(loaded.color_format, ml::ARGB);
      EXPECT_EQ(loaded.value_range, ml::MINUS_ONE_TO_ONE);
      EXPECT_TRUE(loaded.tensor.device().is_cpu());
    }
  }
}

// Saving creates missing folders and reports it on stdout only when it creates them. Failed writes
// raise errors naming the path, both directly and through the node.
TEST(SavedTensorFiles, SavingMakesFoldersAndReportsFailedWrites) {
  TempDir dir;
  const KestoTensor t(at::arange(6, at::kFloat).view({1, 1, 2, 3}), ml::BCHW, ml::R, ml::ZERO_TO_ONE);
  const ml::KestoHash hash(5, 6, 7, 8);
  const std::string nested = (dir.path() / "a" / "b" / "c.bin").string();
  testing::internal::CaptureStdout();
  KestoTensor::save(t, nested, hash);
  // The first save creates a and b and says so.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Directories created successfully.\n");
  testing::internal::CaptureStdout();
  // The folders exist now, so the second save prints nothing.
  KestoTensor::save(t, nested, hash);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(same_bits(KestoTensor(nested, hash).tensor, t.tensor));

  const std::string under_a_file = nested + "/d.bin";
  const std::string into_a_folder = (dir.path() / "a").string();
  // Three ways to fail: /dev/full rejects the write, the second path puts a folder name on an
  // existing file, and the third names a folder as the file.
  for (const std::string& path : {std::string("/dev/full"), under_a_file, into_a_folder}) {
    const auto f = failureOf([&] { KestoTensor::save(t, path, hash); });
    EXPECT_EQ(f.kind, "runtime_error") << path;
    EXPECT_NE(f.what.find(path), std::string::npos) << f.what;
  }
  // The node reports it as well, rather than passing the tensor on.
  auto node = std::make_shared<ops::SaveToFileOp>(HeldTensor::of(t), "/dev/full", hash);
  // Through the node the failure is the same runtime_error, with a fixed message.
  const auto f = failureOf([&] { evaluate(node->get_node()); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_EQ(f.what, "tensor could not be saved to /dev/full");
}

// Writes a valid file and reads its bytes. It unwraps them with the hash's 32-character hex
// string, parses the message, alters the sizes or element type, then rewraps and rewrites it.
// Loading each altered file must be refused.
TEST(SavedTensorFiles, AnArchiveThatDisagreesWithItsSizesIsRefused) {
  TempDir dir;
  const ml::KestoHash hash(1, 1, 1, 1);
  const std::string path = (dir.path() / "t.bin").string();
  KestoTensor::save(KestoTensor(at::ones({2, 8}, at::kFloat), ml::UNKNOWN_ORDER, ml::R, ml::ZERO_TO_ONE), path, hash);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(ml::deobfuscate_payload(bytes, hash.to_hex(32)));
  basic_types::KestoTensor message;
  ASSERT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));

  struct Case {
    const char* what;
    std::vector<int32_t> sizes;
    basic_types::DataTypeMessage type;
  };
  // The first case describes 8 elements against the 16 stored. The second keeps the count but
  // changes the element type. The third keeps the count, 16, in another shape.
  const Case cases[] = {{"fewer elements", {2, 4}, basic_types::FLOAT_32},
                        {"other element type", {2, 8}, basic_types::INT_32},
                        {"other shape, same count", {4, 4}, basic_types::FLOAT_32}};
  for (const auto& c : cases) {
    basic_types::KestoTensor changed = message;
    changed.clear_sizes();
    for (int32_t s : c.sizes) changed.add_sizes(s);
    changed.set_data_type(c.type);
    std::vector<char> out = kesto::test::bytes_of(changed.SerializeAsString());
    ASSERT_TRUE(ml::obfuscate_payload(out, hash.to_hex(32)));
    // The same path is overwritten for each case.
    const std::string changed_path = (dir.path() / "changed.bin").string();
    kesto::test::write_file(changed_path, out);
    const auto f = failureOf([&] { KestoTensor(changed_path, hash); });
    EXPECT_EQ(f.kind, "runtime_error") << c.what;
    EXPECT_EQ(f.what, "tensor loading failed: " + changed_path + " (archive disagrees with its description)")
        << c.what;
  }
}

// Each image is saved and read back. Reading gives 0..1 RGB floats that must be within half a byte
// step of what was written.
TEST(ImageFiles, SavedImagesReadBackWithinRounding) {
  TempDir dir;
  const at::Tensor pixels = at::rand({1, 3, 5, 7}, at::kFloat);
  struct Case {
    const char* what;
    KestoTensor input;
    at::Tensor expected;  // what reading back should give, 0..1 RGB
  };
  // Bytes are compared with their own rounding, so no extra error is allowed. A BGR image read
  // back as RGB has its channels reversed, hence flip(1). A one-channel image reads back as three
  // equal channels.
  const Case cases[] = {
      {"RGB in 0..1", KestoTensor(pixels, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), pixels},
      {"RGB bytes in 0..255",
       KestoTensor((pixels * 255).round().to(at::kByte), ml::BCHW, ml::RGB, ml::ZERO_TO_255),
       (pixels * 255).round() / 255},
      {"BGR in 0..1 written in its own order", KestoTensor(pixels, ml::BCHW, ml::BGR, ml::ZERO_TO_ONE),
       pixels.flip(1)},
      {"grey HWC", KestoTensor(pixels.narrow(1, 0, 1)[0].permute({1, 2, 0}), ml::HWC, ml::R, ml::ZERO_TO_ONE),
       pixels.narrow(1, 0, 1).repeat({1, 3, 1, 1})},
  };
  for (const auto& c : cases) {
    // File names are the first three letters of the label plus the case index, e.g. "RGB0.png" and
    // "RGB1.png", so the two RGB cases do not collide.
    const std::string path = (dir.path() / (std::string(c.what).substr(0, 3) + std::to_string(&c - cases) + ".png"))
                                 .string();
    const KestoTensor value = evaluate_tensor(std::make_shared<ops::SaveImageOp>(HeldTensor::of(c.input), path));
    // The save node passes on a FLOAT_32 value even for the byte input, keeping the input's colour
    // format and value range.
    EXPECT_EQ(value.get_type(), ml::FLOAT_32) << c.what;
    EXPECT_EQ(value.color_format, c.input.color_format) << c.what;
    EXPECT_EQ(value.value_range, c.input.value_range) << c.what;
    const KestoTensor back = evaluate_tensor(std::make_shared<ops::FromImageFileOp>(path));
    // 0.5 / 255 is half the step of an 8-bit channel; 1e-6 allows for float error.
    EXPECT_LE((back.tensor - c.expected).abs().max().item<float>(), 0.5f / 255 + 1e-6f) << c.what;
  }
}

// Each case must fail with a message that starts with the path, and must leave no file behind.
TEST(ImageFiles, ImagesThatCannotBeSavedFailWithThePath) {
  TempDir dir;
  const at::Tensor pixels = at::rand({1, 3, 4, 4}, at::kFloat);
  struct Case {
    const char* what;
    KestoTensor input;
    std::string path;
    std::string reason;
  };
  const std::string png = (dir.path() / "x.png").string();
  const std::string missing_folder = (dir.path() / "no" / "x.png").string();
  const std::string no_format = (dir.path() / "x.nope").string();
  // An empty reason means only the "cannot save image <path>: " prefix is checked.
  const Case cases[] = {
      {"value range -1..1", KestoTensor(pixels, ml::BCHW, ml::RGB, ml::MINUS_ONE_TO_ONE), png,
       "its value range is neither 0..1 nor 0..255"},
      {"missing folder", KestoTensor(pixels, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), missing_folder, ""},
      {"extension without a writer", KestoTensor(pixels, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE), no_format, ""},
  };
  for (const auto& c : cases) {
    auto node = std::make_shared<ops::SaveImageOp>(HeldTensor::of(c.input), c.path);
    const auto f = failureOf([&] { evaluate(node->get_node()); });
    EXPECT_EQ(f.kind, "runtime_error") << c.what;
    // rfind(..., 0) == 0 means the message begins with that text.
    EXPECT_EQ(f.what.rfind("cannot save image " + c.path + ": " + c.reason, 0), 0u) << f.what;
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.what;
  }
  // Reading fails when the node is constructed, not when it is evaluated.
  const auto unreadable = failureOf([&] { ops::FromImageFileOp((dir.path() / "none.png").string()); });
  EXPECT_EQ(unreadable.kind, "runtime_error");
  EXPECT_NE(unreadable.what.find((dir.path() / "none.png").string()), std::string::npos);
}

// Tables of side 2 and 5 hold size^3 * 3 floats. The save node returns none and writes a four-line
// header followed by one RGB line per entry.
TEST(CubeFiles, WrittenTableParsesBackToTheSameTable) {
  TempDir dir;
  for (int size : {2, 5}) {
    const at::Tensor table = at::rand({size * size * size * 3}, at::kFloat);
    const std::string path = (dir.path() / ("t" + std::to_string(size) + ".cube")).string();
    const auto value = evaluate(std::make_shared<ops::SaveLUTCubeOp>(
                                    HeldTensor::of(KestoTensor(table, ml::C, ml::RGB, ml::ZERO_TO_ONE)), path, size)
                                    ->get_node());
    EXPECT_TRUE(value.holds_none());

    std::ifstream in(path);
    std::vector<std::string> header(4);
    for (auto& line : header) std::getline(in, line);
    EXPECT_EQ(header, (std::vector<std::string>{"TITLE \"Generated LUT\"", "LUT_3D_SIZE " + std::to_string(size),
                                                "DOMAIN_MIN 0.0 0.0 0.0", "DOMAIN_MAX 1.0 1.0 1.0"}));
    // Entries: the first axis fastest, the third slowest.
    const at::Tensor expected = table.view({size, size, size, 3});
    // Filled with -1, so an entry no line reached makes allclose fail.
    at::Tensor parsed = at::full({size, size, size, 3}, -1.0f);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      const int i = lines % size, k = (lines / size) % size, j = lines / (size * size);
      std::istringstream numbers(line);
      float r, g, b;
      ASSERT_TRUE(numbers >> r >> g >> b) << line;
      parsed[i][k][j][0] = r;
      parsed[i][k][j][1] = g;
      parsed[i][k][j][2] = b;
    }
    // Exactly one line per entry, with none missing or extra.
    EXPECT_EQ(lines, size * size * size);
    EXPECT_TRUE(at::allclose(parsed, expected, 1e-5, 1e-6));
  }
  // This save does not create the missing folder; it fails with a message naming the path. The 24
  // floats are 2^3 entries of 3 channels.
  const std::string bad = (dir.path() / "missing" / "t.cube").string();
  auto node = std::make_shared<ops::SaveLUTCubeOp>(
      HeldTensor::of(KestoTensor(at::rand({24}), ml::C, ml::RGB, ml::ZERO_TO_ONE)), bad, 2);
  const auto f = failureOf([&] { evaluate(node->get_node()); });
  EXPECT_EQ(f.kind, "runtime_error");
  EXPECT_NE(f.what.find(bad), std::string::npos);
}


// The node logs its label followed by a colon, prints the tensor in ATen's text form on stdout,
// and returns the very same tensor.
TEST(DebugNodes, DebugValueLogsTheLabelPrintsAndPassesTheTensorOn) {
  const KestoTensor t(at::tensor({1.5f, 2.0f, 3.0f, 4.0f}).view({2, 2}), ml::HW, ml::R, ml::ZERO_TO_ONE);
  auto node = std::make_shared<ops::DebugValueOp>(HeldTensor::of(t), "x");
  kesto::Logging::CaptureLog log;
  testing::internal::CaptureStdout();
  const KestoTensor value = evaluate_tensor(node);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(value.tensor.is_same(t.tensor));
  bool labelled = false;
  for (const auto& line : log.lines()) labelled = labelled || (line.level == 4 && line.text == "x:");
  EXPECT_TRUE(labelled);
  EXPECT_NE(printed.find("1.5000"), std::string::npos) << printed;
  // The type and shape trailer ATen prints after a tensor's values.
  EXPECT_NE(printed.find("[ CPUFloatType{2,2} ]"), std::string::npos) << printed;
  EXPECT_EQ(printed.back(), '\n');
}

// Each batch entry becomes one picture in a window 4 rows by 6 columns. Grey, three-channel and
// four-channel inputs are all shown with 3 channels, while five channels are refused with a log
// line.
TEST(DebugNodes, DebugImageShowsEachBatchEntryThroughTheHook) {
  struct Case {
    const char* what;
    KestoTensor input;
    int shown;
    int channels_shown;
    const char* logged;  // a level-1 line expected, or nullptr
  };
  const Case cases[] = {
      {"two grey images", KestoTensor(at::rand({2, 1, 4, 6}), ml::BCHW, ml::R, ml::ZERO_TO_ONE), 2, 3, nullptr},
      {"HWC colour image", KestoTensor(at::rand({4, 6, 3}), ml::HWC, ml::RGB, ml::ZERO_TO_ONE), 1, 3, nullptr},
      // The window shows three channels; BGRA is passed on unconverted.
      {"four channels", KestoTensor(at::rand({1, 4, 4, 6}), ml::BCHW, ml::BGRA, ml::ZERO_TO_ONE), 1, 3, nullptr},
      {"ARGB converted to RGB", KestoTensor(at::rand({1, 4, 4, 6}), ml::BCHW, ml::ARGB, ml::ZERO_TO_ONE), 1, 3,
       nullptr},
      {"five channels", KestoTensor(at::rand({1, 5, 4, 6}), ml::BCHW, ml::ARBITRARY_CHANNELS, ml::ZERO_TO_ONE), 0, 0,
       "can't display 5 channels"},
  };
  // Without level 0 the channel-count line would not be logged.
  kesto::Logging::logger.setLoggingLevel(0);  // the channel-count line is a debug line
  for (const auto& c : cases) {
    RecordedDisplay display;
    kesto::Logging::CaptureLog log;
    testing::internal::CaptureStdout();
    const KestoTensor value = evaluate_tensor(std::make_shared<ops::DebugImageOp>(HeldTensor::of(c.input), "plot"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(value.tensor.is_same(c.input.tensor)) << c.what;
    ASSERT_EQ(static_cast<int>(display.shown.size()), c.shown) << c.what;
    for (const auto& shown : display.shown) {
      EXPECT_EQ(shown.title, "plot");
      EXPECT_EQ(shown.rows, 4);
      EXPECT_EQ(shown.cols, 6);
      EXPECT_EQ(shown.channels, c.channels_shown) << c.what;
    }
    EXPECT_TRUE(log.contains("----- tensor plot -----")) << c.what;
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }
    // Whatever else is printed, stdout starts with the tensor's opening bracket.
    EXPECT_EQ(printed.rfind("[", 0), 0u) << printed;
  }
}

// Element types other than FLOAT_32 give no picture; the tensor is still returned unchanged. Each
// case runs with and without a RecordedDisplay.
TEST(DebugNodes, DebugImageSkipsPicturesItCannotMakeAndPassesTheTensorOn) {
  struct Case {
    const char* what;
    at::ScalarType type;
    ml::ColorFormatEnum color;
    int64_t channels;
    bool shown;
  };
  const Case cases[] = {
      {"FLOAT_32 control", at::kFloat, ml::RGB, 3, true},
      {"INT_32", at::kInt, ml::RGB, 3, false},
      {"INT_64", at::kLong, ml::RGB, 3, false},
      {"BOOL", at::kBool, ml::RGB, 3, false},
      {"FLOAT_64", at::kDouble, ml::RGB, 3, false},
      {"FLOAT_16 through the colour step", at::kHalf, ml::ARGB, 4, false},
  };
  for (const bool recording : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (recording ? ", recording hook" : ", default hook"));
      std::optional<RecordedDisplay> display;
      if (recording) display.emplace();
      // Two batch entries of 4 x 6, so a shown case gives two pictures and a refused one at least
      // two level-4 lines.
      const KestoTensor input(at::ones({2, c.channels, 4, 6}).to(c.type), ml::BCHW, c.color, ml::ZERO_TO_ONE);
      kesto::Logging::CaptureLog log;
      testing::internal::CaptureStdout();
      const auto value = evaluate(std::make_shared<ops::DebugImageOp>(HeldTensor::of(input), "plot")->get_node());
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(value.holds_tensor());
      EXPECT_TRUE(value.get_tensor().tensor.is_same(input.tensor));
      int errors = 0;
      int headless = 0;
      for (const auto& line : log.lines()) {
        errors += line.level == 4;
        // The default hook's line gives width before height: 6 x 4.
        headless += line.text == "debug display \"plot\": 6 x 4 image with 3 channels";
      }
      // Each batch entry is tried on its own.
      EXPECT_EQ(errors >= 2, !c.shown) << errors;
      if (recording) {
        EXPECT_EQ(display->shown.size(), c.shown ? 2u : 0u);
      } else {
        EXPECT_EQ(headless, c.shown ? 2 : 0);
      }
    }
  }
}

// With no hook set, the display only logs a line per batch entry. For 3 entries of height 8 and
// width 5 that is three lines reading 5 x 8, without waiting on any window.
TEST(DebugNodes, TheDefaultDisplayOnlyLogsAndReturnsAtOnce) {
  // Clears any hook left by another test, so the default display is the one used.
  ml::setDebugDisplay(nullptr);
  kesto::Logging::CaptureLog log;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  evaluate_tensor(std::make_shared<ops::DebugImageOp>(
      HeldTensor::of(KestoTensor(at::rand({3, 3, 8, 5}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE)), "headless"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  testing::internal::GetCapturedStdout();
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  int lines = 0;
  for (const auto& text : log.texts()) lines += text == "debug display \"headless\": 5 x 8 image with 3 channels";
  EXPECT_EQ(lines, 3);
}

// Sleep durations of 0 and -5 must both return within 200 ms, and 250 must take at least 250 ms;
// in every case the same tensor object comes back.
TEST(DebugNodes, SleepAndPassWaitsThenPassesTheSameTensor) {
  const KestoTensor t(at::rand({1, 3, 2, 2}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE);
  auto input = HeldTensor::of(t);
  for (int ms : {0, -5, 250}) {
    auto sleeper = kesto::SleepAndPassTensor::make<0>(ops::input_node(input), ms);
    // Described like its input, so nodes built on it can be described too.
    EXPECT_EQ(sleeper->get_element_options().SerializeAsString(),
              input->get_node()->get_element_options().SerializeAsString());
    // Built only to read its description; it is never evaluated, so nothing is written to that
    // path.
    auto saved = std::make_shared<ops::SaveImageOp>(std::make_shared<ops::BaseOp>(sleeper), "unused.png");
    EXPECT_EQ(saved->get_sizes(), (std::vector<int64_t>{1, 3, 2, 2}));
    const auto start = std::chrono::steady_clock::now();
    const KestoTensor value = evaluate(sleeper).get_tensor();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(value.tensor.is_same(t.tensor));
    if (ms > 0) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(ms));
    } else {
      EXPECT_LT(elapsed, std::chrono::milliseconds(200));
    }
  }
}

// Only the value 1 in the variable lets the node end the process. Unset, "0" and "yes" all give
// the same runtime_error.
TEST(DebugNodesDeathTest, CrashEndsTheProcessOnlyWhenAllowed) {
  // The threadsafe style runs the death test in a fresh run of the test binary rather than a fork
  // of this process.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const KestoTensor t(at::rand({1, 1, 2, 2}), ml::BCHW, ml::R, ml::ZERO_TO_ONE);
  auto crash = kesto::CrashOp::make<0>(ops::input_node(HeldTensor::of(t)));
  for (const char* setting : {static_cast<const char*>(nullptr), "0", "yes"}) {
    if (setting) {
      setenv(kesto::kAllowCrashNodeVariable, setting, 1);
    } else {
      unsetenv(kesto::kAllowCrashNodeVariable);
    }
    const auto f = failureOf([&] { evaluate(crash); });
    EXPECT_EQ(f.kind, "runtime_error") << (setting ? setting : "unset");
    EXPECT_EQ(f.what, "crash node refused: KESTO_ALLOW_CRASH_NODE is not 1");
  }
  setenv(kesto::kAllowCrashNodeVariable, "1", 1);
  // The child process must exit with code 1 and write that message.
  EXPECT_EXIT(evaluate(crash), testing::ExitedWithCode(1), "Crash op is going to crash");
  // Unset again so later tests in this process see the variable unset.
  unsetenv(kesto::kAllowCrashNodeVariable);
}

// A chain of ones, save to a file, a 1 ms sleep and a debug value is serialised and rebuilt. The
// rebuilt graph must keep the original's hash, and running it must write the file.
TEST(FileAndDebugNodesOnTheWire, RebuiltGraphsHashAndRunAlike) {
  TempDir dir;
  const std::string path = (dir.path() / "w" / "t.bin").string();
  const ml::KestoHash hash(3, 1, 4, 1);
  auto ones = std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 3, 2, 2}, ml::BCHW, ml::CPU, ml::FLOAT_32, ml::RGB);
  auto save = std::make_shared<ops::SaveToFileOp>(ones, path, hash);
  auto sleep = std::make_shared<ops::BaseOp>(kesto::SleepAndPassTensor::make<0>(ops::input_node(save), 1));
  auto root = std::make_shared<ops::DebugValueOp>(sleep, "w");
  // Serialising root pulls in its whole input chain, so the rebuilt graph contains the save node
  // too.
  const auto rebuilt = cg::deserialize_graph(cg::serialize_graph(*root));
  ASSERT_TRUE(rebuilt && rebuilt->get_node());
  EXPECT_EQ(rebuilt->hash(), root->hash());
  testing::internal::CaptureStdout();
  // Running the rebuilt graph creates folder w and the file that the source below reads, so this
  // must come first.
  const KestoTensor value = evaluate(rebuilt->get_node()).get_tensor();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(at::equal(value.tensor, at::ones({1, 3, 2, 2})));

  // This source is built after the rebuilt graph has run, so the file and its description already
  // exist.
  auto source = std::make_shared<ops::FromSavedFileOp>(path, hash);
  const auto read_back = cg::deserialize_graph(cg::serialize_graph(*source));
  ASSERT_TRUE(read_back && read_back->get_node());
  EXPECT_EQ(read_back->hash(), hash);
  EXPECT_TRUE(same_bits(evaluate(read_back->get_node()).get_tensor().tensor, at::ones({1, 3, 2, 2})));
}

}  // namespace
