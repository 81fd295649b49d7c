// The model runtime: TorchScript runner, model object, feed preparation,
// forward pass and the model server with its retry, registry and world
// lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/jit/api/module.h>

#include "logsink/capture_sink.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/progress.h"
#include "model_file_writer.h"
#include "model_writer.h"
#include "models/full/feed_services.h"
#include "models/full/kesto_model.h"
#include "models/full/libtorch_runner.h"
#include "models/full/model_server.h"
#include "models/full/result_cache.h"
#include "models/kesto_world.h"
#include "platform/mps.h"
#include "recorded_display.h"

namespace {

using namespace kesto::ml_core;
using kesto::Logging::CaptureLog;
using kesto::workload_management::get_model_server;
using kesto::workload_management::get_result_cache;
using kesto::workload_management::CacheValue;
using kesto::workload_management::KestoWorld;
namespace test = kesto::test;

// Turns on debug logging (level 0) for its scope, so tests can see debug-only messages. On exit it
// sets level 2, whatever the level was before.
struct DebugLogging {
  DebugLogging() { kesto::Logging::logger.setLoggingLevel(0); }
  ~DebugLogging() { kesto::Logging::logger.setLoggingLevel(2); }
};

// Builds a float tensor filled with one value, tagged RGB and 0..1. The order defaults to BCHW.
KestoTensor image(std::vector<int64_t> sizes, float value = 0.25f, OrderEnum order = BCHW) {
  return KestoTensor(at::full(sizes, value), order, RGB, ZERO_TO_ONE);
}

InferenceArgsCollection cpu_args() {
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
  return args;
}

// Turns the empty optional from a failed read into an exception, so every test gets a usable model
// pointer.
std::shared_ptr<KestoModel> model_from(const std::vector<char>& file, const std::string& folder = "") {
  auto model = load_model_from_bytes(file, folder);
  if (!model) throw std::runtime_error("model file does not read");
  return *model;
}

// `outputs` only sets how many outputs the description declares; the scale module itself returns a
// single tensor.
std::vector<char> scale_file(double factor, const std::string& name = "scale", int outputs = 1) {
  auto module = test::scale_module(factor);
  return test::model_file_embedded(test::image_model(name, outputs), test::module_bytes(module));
}

// Puts a runner factory in place for one test and restores the previous one.
class RunnerOverride {
 public:
  // register_runner returns the factory it replaces; that factory is kept and put back by the
  // destructor. Without this, later tests would keep this test's runner.
  explicit RunnerOverride(RunnerFactory factory)
      : previous(register_runner(PayloadKind::torchscript, std::move(factory))) {}
  ~RunnerOverride() { register_runner(PayloadKind::torchscript, previous); }

 private:
  RunnerFactory previous;
};

// A runner whose every run throws, or yields nothing.
class FailingRunner : public IModelRunner {
 public:
  // `runs` points at a counter owned by the test, which counts run attempts across the server's
  // retries.
  FailingRunner(PayloadLoader loader, const model_metadata::ExportedModel& model, int* runs, bool cancel)
      : IModelRunner(std::move(loader), model), runs(runs), cancel(cancel) {}
  // Loading always succeeds, so every failure comes from run().
  bool load_payload(std::vector<char>&, basic_types::Backend b) override {
    backend = b;
    return true;
  }
  bool unload() override { return true; }
  void move_to_backend(basic_types::Backend b) override { backend = b; }
  // Counts the attempt, then throws either a cancel or a runtime_error. The error text "out of
  // memory" is later checked as what().
  std::optional<c10::IValue> run(std::vector<KestoIValue>, bool, std::shared_ptr<void>) override {
    ++*runs;
    if (cancel) throw InterruptCancelException();
    throw std::runtime_error("out of memory");
  }

 private:
  int* runs;
  bool cancel;
};

// --- TorchScript runner ---------------------------------------------------

TEST(TorchScriptRunner, LoadsFromMemoryAndRuns) {
  auto module = test::scale_module(3.0);
  model_metadata::ExportedModel description;
  std::vector<char> payload = test::module_bytes(module);
  // The loader closure hands over the payload bytes from memory; no file is read.
  LibtorchModelRunner runner([payload] { return std::optional<std::vector<char>>(payload); }, description);
  ASSERT_TRUE(runner.load(basic_types::TORCHSCRIPT_CPU_FP32));
  // An input of 2 scaled by 3 gives 6 in every element.
  auto result = runner.run({KestoIValue(image({1, 3, 2, 2}, 2.0f))}, false, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(at::allclose(result->toTensor(), at::full({1, 3, 2, 2}, 6.0f)));
  EXPECT_EQ(runner.get_module()->attr("calls").toInt(), 1);
}

TEST(TorchScriptRunner, RefusedPayloadsAndMissingPayload) {
  model_metadata::ExportedModel description;
  // Empty bytes and bytes that are no archive both make load() return false and log a parse error.
  for (const std::vector<char>& bytes : {std::vector<char>{}, std::vector<char>{'n', 'o', 't', ' ', 'z', 'i', 'p'}}) {
    CaptureLog log;
    LibtorchModelRunner runner([bytes] { return std::optional<std::vector<char>>(bytes); }, description);
    EXPECT_FALSE(runner.load(basic_types::TORCHSCRIPT_CPU_FP32));
    EXPECT_TRUE(log.contains("error during model parsing"));
  }
  CaptureLog log;
  // A loader that yields nothing is treated differently: it throws a MessageToUserException
  // instead of returning false.
  LibtorchModelRunner runner([] { return std::optional<std::vector<char>>(); }, description);
  try {
    runner.load(basic_types::TORCHSCRIPT_CPU_FP32);
    FAIL() << "no exception";
  } catch (const MessageToUserException& e) {
    EXPECT_STREQ(e.message,
                 "Model file / payload was not found. This means the installation is probably faulty. Please open "
                 "support ticket.");
  }
}

TEST(TorchScriptRunner, FeedValuesBecomeLibraryValues) {
  // Seven values, one of each feed kind. An IntPair becomes a two-element tuple and an empty
  // KestoIValue becomes None.
  auto values = toLibtorchInputs({KestoIValue(7), KestoIValue(KestoIValue::IntPair{3, 4}), KestoIValue(),
                                  KestoIValue(2.5), KestoIValue(true), KestoIValue(std::vector<int64_t>{1, 2}),
                                  KestoIValue(std::string("text"))});
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0].toInt(), 7);
  EXPECT_EQ(values[1].toTupleRef().elements()[0].toInt(), 3);
  EXPECT_EQ(values[1].toTupleRef().elements()[1].toInt(), 4);
  EXPECT_TRUE(values[2].isNone());
  EXPECT_DOUBLE_EQ(values[3].toDouble(), 2.5);
  EXPECT_TRUE(values[4].toBool());
  EXPECT_EQ(values[5].toIntVector(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(values[6].toStringRef(), "text");

  CaptureLog log;
  // A vector of tensors has no conversion here: the call throws and logs "abort".
  EXPECT_THROW(toLibtorchInputs({KestoIValue(std::vector<KestoTensor>{})}), std::exception);
  EXPECT_TRUE(log.contains("abort"));
}

TEST(TorchScriptRunner, ForwardFailureIsEmptyAndRestoresGradientMode) {
  torch::jit::Module module("Failing");
  // The 12 input elements cannot be viewed as rows of 7, so forward fails on every call.
  module.define("def forward(self, x):\n  return x.view(-1, 7)\n");
  auto shared = std::make_shared<torch::jit::Module>(module);
  // Failing with gradients both on and off shows the mode is put back to what it was before, not
  // forced to one value.
  for (bool grad : {true, false}) {
    c10::GradMode::set_enabled(grad);
    CaptureLog log;
    auto result = libtorchInference({KestoIValue(image({1, 3, 2, 2}))}, false, basic_types::TORCHSCRIPT_CPU_FP32, shared);
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log.contains("catched in inference"));
    EXPECT_EQ(c10::GradMode::is_enabled(), grad);
  }
  // Turns gradients back on so later tests start from the default.
  c10::GradMode::set_enabled(true);
}

TEST(TorchScriptRunner, CountingModelsRunOnATaskOnlyWithACallback) {
  torch::jit::Module module("Counting");
  module.register_attribute("counter", c10::IntType::get(), int64_t{0});
  module.register_attribute("cancel", c10::BoolType::get(), false);
  module.register_attribute("polls", c10::IntType::get(), int64_t{0});
  // The counter methods let the runner reset and poll the model. `polls` records how often
  // get_counter is called.
  module.define(R"(
def reset_counter(self):
  self.counter = 0

def set_cancel(self, cancel: bool):
  self.cancel = cancel

def get_counter(self) -> int:
  self.polls = self.polls + 1
  return self.counter

def forward(self, x):
  self.counter = self.counter + 1
  return x + 1.0
)");
  const std::vector<char> payload = test::module_bytes(module);
  model_metadata::ExportedModel description;
  LibtorchModelRunner runner([payload] { return std::optional<std::vector<char>>(payload); }, description);
  ASSERT_TRUE(runner.load(basic_types::TORCHSCRIPT_CPU_FP32));
  DebugLogging debug;
  for (bool with_callback : {false, true}) {
    CaptureLog log;
    // run() takes the callback as shared_ptr<void>; for what this test checks, only whether it is
    // null matters.
    auto callback = with_callback ? std::make_shared<int>(0) : nullptr;
    auto result = runner.run({KestoIValue(image({1, 3, 2, 2}, 1.0f))}, false, callback);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(at::allclose(result->toTensor(), at::full({1, 3, 2, 2}, 2.0f)));
    // Only a run with a callback takes the threaded path and logs it.
    EXPECT_EQ(log.contains("run libtorch threaded"), with_callback);
  }
  EXPECT_EQ(runner.get_module()->attr("counter").toInt(), 1);  // reset before the threaded run
}

TEST(TorchScriptRunner, MetalBackendFailsClearly) {
  // The test needs a process where Metal is absent, so it is skipped where Metal exists.
  if (kesto::platform::mps::is_available()) GTEST_SKIP() << "Metal is available";
  auto module = test::scale_module(2.0);
  const std::vector<char> payload = test::module_bytes(module);
  model_metadata::ExportedModel description;
  LibtorchModelRunner runner([payload] { return std::optional<std::vector<char>>(payload); }, description);
  CaptureLog log;
  // An MPS backend that is not there makes load() return false with an explicit log line.
  EXPECT_FALSE(runner.load(basic_types::TORCHSCRIPT_MPS_FP16));
  EXPECT_TRUE(log.contains("the Metal (MPS) device is not available in this process"));
}

// --- Model object -----------------------------------------------------------

TEST(ModelObject, PayloadEmbeddedOrBesideLoadsOnceAndUnloads) {
  test::TempDir dir;
  auto module = test::scale_module(2.0);
  const auto payload = test::module_bytes(module);
  const std::vector<std::pair<const char*, std::vector<char>>> files = {
      {"embedded", test::model_file_embedded(test::image_model("m"), payload)},
      {"beside", test::model_file_beside(test::image_model("m"), payload, dir.path(), "weights")},
  };
  for (const auto& [what, file] : files) {
    int built = 0;
    // The factory counts how many runners are built. It is created inside the loop, so each file
    // gets a fresh count and the override is removed after each pass.
    RunnerOverride count([&built](PayloadLoader loader, const model_metadata::ExportedModel& m) {
      ++built;
      return std::shared_ptr<IModelRunner>(std::make_shared<LibtorchModelRunner>(std::move(loader), m));
    });
    auto model = model_from(file, dir.path().string());
    DebugLogging debug;
    CaptureLog log;
    model->loadModel(basic_types::TORCHSCRIPT_CPU_FP32);
    // A second load on the same backend builds no new runner; it only logs that the model is
    // already loaded.
    model->loadModel(basic_types::TORCHSCRIPT_CPU_FP32);
    EXPECT_EQ(built, 1) << what;
    EXPECT_TRUE(log.contains("model m already loaded on backend TORCHSCRIPT_CPU_FP32")) << what;
    // 0.5 scaled by 2 gives 1 in every element.
    auto out = model->model_forward({KestoIValue(image({1, 3, 4, 4}, 0.5f))}, cpu_args());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(at::allclose(out[0].get_tensor().tensor, at::full({1, 3, 4, 4}, 1.0f))) << what;
    model->unload();
    EXPECT_FALSE(model->get_current_backend().has_value());
    EXPECT_TRUE(log.contains("unload m from backend TORCHSCRIPT_CPU_FP32")) << what;
    // Unloading twice is allowed; the second call only logs.
    model->unload();
    EXPECT_TRUE(log.contains("m already unloaded")) << what;
  }
}

TEST(ModelObject, CopyOfALoadedModelStartsUnloadedAndRunsOnItsOwnRunner) {
  auto model = model_from(scale_file(2.0));
  const auto first = model->model_forward({KestoIValue(image({1, 3, 2, 2}))}, cpu_args());
  ASSERT_TRUE(model->get_current_backend().has_value());
  // Copying a loaded model copies neither its backend nor its runner.
  KestoModel copy(*model);
  EXPECT_FALSE(copy.get_current_backend().has_value());
  EXPECT_FALSE(copy.get_runner());
  EXPECT_EQ(copy.get_name(), "scale");
  // The copy loads on its first forward and gets its own runner. The original stays loaded on CPU.
  const auto second = copy.model_forward({KestoIValue(image({1, 3, 2, 2}))}, cpu_args());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(at::equal(second[0].get_tensor().tensor, first[0].get_tensor().tensor));
  EXPECT_TRUE(copy.get_runner());
  EXPECT_NE(copy.get_runner(), model->get_runner());
  EXPECT_EQ(model->get_current_backend(), basic_types::TORCHSCRIPT_CPU_FP32);
}

TEST(ModelObject, PayloadNamesOutsideTheFolderAreRefused) {
  test::TempDir dir;
  auto module = test::scale_module(2.0);
  const auto payload = test::module_bytes(module);
  // A payload the description must not reach: one folder up.
  test::write_bytes(dir.path() / "secret.bin", test::scrambled_payload(payload, test::kPayloadId));
  const auto inner = dir.path() / "models";
  // Paths leading up a folder, absolute paths, paths with a subfolder, an empty name and a
  // backslash path are all refused on load.
  for (const std::string name : {"../secret", "/etc/passwd", "a/b", "", "..\\secret"}) {
    auto description = test::image_model("m");
    description.mutable_torchscript_model()->set_id(test::kPayloadId);
    description.mutable_torchscript_model()->mutable_payload()->set_filename(name);
    auto model = model_from(test::model_description_bytes(description), inner.string());
    EXPECT_THROW(model->loadModel(basic_types::TORCHSCRIPT_CPU_FP32), MessageToUserException) << name;
    // A refused load leaves the model without a backend.
    EXPECT_FALSE(model->get_current_backend().has_value()) << name;
  }
}

TEST(ModelObject, BackendsWithoutRunnerAndBrokenPayloads) {
  auto model = model_from(scale_file(2.0));
  CaptureLog log;
  // No runner is registered for ONNX on CUDA, so loading throws and logs that no runner could be
  // built.
  EXPECT_THROW(model->loadModel(basic_types::ONNX_CUDA_FP32), std::exception);
  EXPECT_TRUE(log.contains("could not init model runner"));

  // Payload scrambled with another key, and bytes that are no archive.
  auto other_key = test::image_model("m");
  other_key.mutable_torchscript_model()->set_id(test::kPayloadId);
  auto module = test::scale_module(2.0);
  // Real TorchScript bytes scrambled with a key the model id does not match.
  const auto wrong = test::scrambled_payload(test::module_bytes(module), "another-key-of-32-characters-xyz");
  other_key.mutable_torchscript_model()->mutable_payload()->set_raw_bytes(std::string(wrong.begin(), wrong.end()));
  auto garbage = test::image_model("m");
  garbage.mutable_torchscript_model()->set_id(test::kPayloadId);
  // Correctly scrambled, but the 100 'x' bytes are no TorchScript archive.
  const auto junk = test::scrambled_payload(std::vector<char>(100, 'x'), test::kPayloadId);
  garbage.mutable_torchscript_model()->mutable_payload()->set_raw_bytes(std::string(junk.begin(), junk.end()));
  for (const auto& description : {other_key, garbage}) {
    auto broken = model_from(test::model_description_bytes(description));
    EXPECT_ANY_THROW(broken->loadModel(basic_types::TORCHSCRIPT_CPU_FP32));
    EXPECT_FALSE(broken->get_current_backend().has_value());
  }
  // A truncated model file does not read at all.
  auto file = scale_file(2.0);
  file.resize(file.size() / 2);
  // Cut in half, the file cannot be read as a model description, so no model exists to load.
  EXPECT_FALSE(load_model_from_bytes(file, "").has_value());
}

// --- Feed preparation -------------------------------------------------------

TEST(ModelFeed, TensorsAreConvertedToTheDeclaredForm) {
  struct Case {
    const char* what;
    KestoTensor in;
    model_metadata::ElementOptionsMessage declared;
    DataTypeEnum type;
    ValueRangeEnum range;
    OrderEnum order;
    std::vector<int64_t> sizes;
    // `first` is the expected value of the first element after conversion.
    float first;
  };
  auto bhwc = KestoTensor(at::full({1, 4, 6, 3}, 0.5f), BHWC, RGB, ZERO_TO_ONE);
  auto bytes = KestoTensor(at::full({1, 3, 2, 2}, 255, at::kByte), BCHW, RGB, ZERO_TO_255);
  const Case cases[] = {
      {"order BHWC to BCHW", bhwc,
       test::tensor_content(basic_types::FLOAT_32, basic_types::BCHW, basic_types::RGB, basic_types::ZERO_TO_ONE),
       FLOAT_32, ZERO_TO_ONE, BCHW, {1, 3, 4, 6}, 0.5f},
      {"range to -1..1", image({1, 3, 2, 2}, 0.25f),
       test::tensor_content(basic_types::FLOAT_32, basic_types::BCHW, basic_types::RGB, basic_types::MINUS_ONE_TO_ONE),
       FLOAT_32, MINUS_ONE_TO_ONE, BCHW, {1, 3, 2, 2}, -0.5f},
      {"bytes to float 0..1", bytes,
       test::tensor_content(basic_types::FLOAT_32, basic_types::BCHW, basic_types::RGB, basic_types::ZERO_TO_ONE),
       FLOAT_32, ZERO_TO_ONE, BCHW, {1, 3, 2, 2}, 1.0f},
      {"any channels keep their format", image({1, 3, 2, 2}, 0.25f),
       test::tensor_content(basic_types::FLOAT_32, basic_types::BCHW, basic_types::ARBITRARY_CHANNELS,
                            basic_types::ZERO_TO_ONE),
       FLOAT_32, ZERO_TO_ONE, BCHW, {1, 3, 2, 2}, 0.25f},
  };
  for (const auto& c : cases) {
    KestoTensor out = KestoModel::convert_input_tensor(c.in, c.declared);
    EXPECT_EQ(out.get_type(), c.type) << c.what;
    EXPECT_EQ(out.get_value_range(), c.range) << c.what;
    EXPECT_EQ(out.get_order(), c.order) << c.what;
    EXPECT_EQ(out.get_sizes(), c.sizes) << c.what;
    EXPECT_FLOAT_EQ(out.tensor.flatten()[0].item<float>(), c.first) << c.what;
  }
}

TEST(ModelFeed, ColourConversionGoesThroughTheService) {
  auto& services = feed_services();
  // feed_services() is shared by every test, so the colour hook is saved here and put back at the
  // end.
  const auto saved = services.convert_color_format;
  auto declared =
      test::tensor_content(basic_types::FLOAT_32, basic_types::BCHW, basic_types::BGR, basic_types::ZERO_TO_ONE);
  // The engine's own colour conversion by default: RGB to BGR swaps the planes.
  KestoTensor rgb(at::arange(3, at::kFloat).reshape({1, 3, 1, 1}) / 4, BCHW, RGB, ZERO_TO_ONE);
  const auto swapped = KestoModel::convert_input_tensor(rgb, declared);
  EXPECT_EQ(swapped.get_color_format(), BGR);
  EXPECT_FLOAT_EQ(swapped.tensor[0][0][0][0].item<float>(), 0.5f);
  EXPECT_FLOAT_EQ(swapped.tensor[0][2][0][0].item<float>(), 0.0f);
  // The replacement hook flips the channel axis itself and checks that the conversion passes an L
  // norm of 100.
  services.convert_color_format = [](const KestoTensor& t, ColorFormatEnum target, const LAB_NORMS& norms) {
    EXPECT_DOUBLE_EQ(norms.l_norm, 100.0);
    KestoTensor out(t.tensor.flip({1}), t.get_order(), target, t.get_value_range());
    return out;
  };
  auto out = KestoModel::convert_input_tensor(rgb, declared);
  EXPECT_EQ(out.get_color_format(), BGR);
  EXPECT_FLOAT_EQ(out.tensor[0][0][0][0].item<float>(), 0.5f);
  services.convert_color_format = saved;
}

TEST(ModelFeed, SizeChecks) {
  struct Case {
    std::vector<int64_t> sizes;
    basic_types::ModelInputDimensionDescriptorMessage rule;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {{63}, test::bounded_size(0, 64, 1024), false, "! 64 <= 63 for dimension 0"},
      {{64}, test::bounded_size(0, 64, 1024), true, ""},
      {{1024}, test::bounded_size(0, 64, 1024), true, ""},
      {{1025}, test::bounded_size(0, 64, 1024), false, "! 1025 <= 1024 for 0"},
      {{30}, test::bounded_size(8, -1, -1), false, "size 30 not divisible by 8"},
      {{32}, test::bounded_size(8, -1, -1), true, ""},
      {{0}, test::bounded_size(8, -1, -1), true, ""},
      {{7}, test::bounded_size(1, -1, -1), true, ""},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<basic_types::ModelInputDimensionDescriptorMessage> rules;
    *rules.Add() = c.rule;
    CaptureLog log;
    KestoTensor t(at::zeros(c.sizes), W, ARBITRARY_CHANNELS, ZERO_TO_ONE);
    EXPECT_EQ(KestoModel::check_input_sizes(t, rules), c.ok) << c.sizes[0];
    if (!c.ok) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
  google::protobuf::RepeatedPtrField<basic_types::ModelInputDimensionDescriptorMessage> three;
  for (int i = 0; i < 3; ++i) *three.Add() = test::any_size();
  CaptureLog log;
  // Three rules against a tensor with four dimensions fail on the count alone and log both counts.
  EXPECT_FALSE(KestoModel::check_input_sizes(image({1, 3, 2, 2}), three));
  EXPECT_TRUE(log.contains("sizes 4 3 don't match"));
}

TEST(ModelFeed, ValuesByKind) {
  auto description = test::image_model("m");
  description.mutable_inputs(0)->clear_input_sizes();
  // Even heights and widths.
  for (int d = 0; d < 4; ++d) *description.mutable_inputs(0)->add_input_sizes() = test::bounded_size(d < 2 ? 0 : 2, -1, -1);
  auto* text_input = description.add_inputs();
  // The second declared input is text, tokenized by tokenizer 3. The encoder hook below asserts
  // that this arrives as CLIP.
  text_input->mutable_content()->mutable_string_to_tokenize_message()->set_tokenizer(3);
  KestoModel model(description, "");

  // Declared tensor converted and checked; a tensor past the declared
  // inputs unchanged; numbers as they are.
  auto extra = KestoTensor(at::ones({5}, at::kInt), W, ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE);
  // The BHWC image at position 0 is converted to the declared BCHW. The int at position 1 passes
  // as is, even though text is declared there. Positions 2 and 3 lie past the declared inputs and
  // pass unchanged.
  auto feed = model.prepare_model_feed({KestoIValue(KestoTensor(at::full({1, 2, 2, 3}, 0.5f), BHWC, RGB, ZERO_TO_ONE)),
                                        KestoIValue(4), KestoIValue(extra), KestoIValue(1.5)},
                                       false);
  ASSERT_EQ(feed.size(), 4u);
  EXPECT_EQ(feed[0].get_tensor().get_sizes(), (std::vector<int64_t>{1, 3, 2, 2}));
  EXPECT_EQ(feed[1].get_int(), 4);
  EXPECT_EQ(feed[2].get_tensor().get_type(), INT_32);
  EXPECT_DOUBLE_EQ(feed[3].get_double(), 1.5);

  // Odd sizes fail the divisibility rule.
  {
    CaptureLog log;
    // A height of 3 breaks the even-size rule. Preparation throws, and logs both the failing input
    // and the overall failure.
    EXPECT_THROW(model.prepare_model_feed({KestoIValue(image({1, 3, 3, 2}))}, false), std::exception);
    EXPECT_TRUE(log.contains("check of sizes for input 0 failed"));
    EXPECT_TRUE(log.contains("sizes check failed"));
  }
  // Text: declared as tokens goes to the encoder; declared otherwise is
  // refused; at an undeclared position out of range.
  const auto clip = model.prepare_model_feed({KestoIValue(image({1, 3, 2, 2})), KestoIValue("a cat")}, false);
  EXPECT_EQ(clip[1].get_tensor().get_sizes(), (std::vector<int64_t>{1, 77}));
  // Tokenizer text names its own tokenizer: two-row SD gives 2 x 77, even at the position declared
  // as an image.
  const auto prompt = model.prepare_model_feed(
      {KestoIValue(KestoIValue::TokenizerText{tokenizer::SD_TWO_ROWS, "a cat"})}, false);
  EXPECT_EQ(prompt[0].get_tensor().get_sizes(), (std::vector<int64_t>{2, 77}));
  auto& services = feed_services();
  const auto saved = services.encode_text;
  // The hook encodes each string as 77 copies of its length, so only the shape and the requested
  // tokenizer are checked.
  services.encode_text = [](const std::string& text, tokenizer::AVAILABLE_TOKENIZER kind) {
    EXPECT_EQ(kind, tokenizer::CLIP);
    return KestoTensor(at::full({1, 77}, static_cast<int>(text.size()), at::kInt), BC, ARBITRARY_CHANNELS,
                       UNKNOWN_VALUE_RANGE);
  };
  auto tokens = model.prepare_model_feed({KestoIValue(image({1, 3, 2, 2})), KestoIValue("a cat")}, false);
  EXPECT_EQ(tokens[1].get_tensor().get_sizes(), (std::vector<int64_t>{1, 77}));
  services.encode_text = saved;
  {
    CaptureLog log;
    // A plain string at the image position is refused rather than tokenized.
    EXPECT_THROW(model.prepare_model_feed({KestoIValue("a cat")}, false), std::exception);
    EXPECT_TRUE(log.contains("cannot handle input string"));
  }
  // A string at position 2, past the two declared inputs, has no tokenizer to look up, and the
  // lookup throws out_of_range.
  EXPECT_THROW(model.prepare_model_feed({KestoIValue(1), KestoIValue(2), KestoIValue("x")}, false), std::out_of_range);
  {
    CaptureLog log;
    // A device value has no feed form and aborts.
    EXPECT_THROW(model.prepare_model_feed({KestoIValue(basic_types::CPU)}, false), std::exception);
    EXPECT_TRUE(log.contains("abort"));
  }
}

// --- Forward pass -----------------------------------------------------------

TEST(ForwardPass, OutputCountMismatchFailsAndGradientModeIsKept) {
  // Declares two outputs, returns one tensor.
  auto model = model_from(scale_file(2.0, "m", 2));
  // Gradients are turned on first, so the check below shows the failed forward left them on.
  c10::GradMode::set_enabled(true);
  CaptureLog log;
  EXPECT_THROW(model->model_forward({KestoIValue(image({1, 3, 2, 2}))}, cpu_args()), std::exception);
  EXPECT_TRUE(log.contains("cannot match 1 model outputs to 2 expected output types"));
  EXPECT_TRUE(c10::GradMode::is_enabled());
}

TEST(ForwardPass, ForcedBackendWins) {
  auto model = model_from(scale_file(2.0));
  // The forced backend overrides the CPU backend asked for in the arguments.
  setenv("KESTO_FORCE_BACKEND", "TORCHSCRIPT_MPS_FP16", 1);
  // Metal is not available here: the forced backend fails clearly.
  EXPECT_ANY_THROW(model->model_forward({KestoIValue(image({1, 3, 2, 2}))}, cpu_args()));
  // Values this short are ignored, so the requested CPU backend is used.
  setenv("KESTO_FORCE_BACKEND", "x", 1);  // too short: ignored
  EXPECT_NO_THROW(model->model_forward({KestoIValue(image({1, 3, 2, 2}))}, cpu_args()));
  // A value long enough but not a known backend name makes the run fail and log what it could not
  // parse.
  setenv("KESTO_FORCE_BACKEND", "torchscript_cpu_fp32", 1);
  CaptureLog log;
  EXPECT_ANY_THROW(model->model_forward({KestoIValue(image({1, 3, 2, 2}))}, cpu_args()));
  EXPECT_TRUE(log.contains("could not parse torchscript_cpu_fp32"));
  unsetenv("KESTO_FORCE_BACKEND");
}

TEST(ForwardPass, PlotsShowConvertedInputsAndTensorOutputsThroughTheDisplayHook) {
  auto model = model_from(scale_file(2.0, "m", 1));
  // 0 turns plotting off. Both 1 and -3 turn it on and give the same two displays.
  for (const int plot : {0, 1, -3}) {
    SCOPED_TRACE(plot);
    InferenceArgsCollection args = cpu_args();
    args.inference_args.plot_inputs = plot;
    kesto::testing::RecordedDisplay display;
    testing::internal::CaptureStdout();
    // HWC in, BCHW to the model: the plot shows the converted tensor.
    model->model_forward({KestoIValue(image({4, 6, 3}, 0.25f, HWC))}, args);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (plot == 0) {
      EXPECT_TRUE(display.shown.empty());
      EXPECT_EQ(printed, "");
      continue;
    }
    EXPECT_EQ(display.titles(), (std::vector<std::string>{"input plot", "return in forward (m)"}));
    for (const auto& shown : display.shown) {
      EXPECT_EQ(shown.rows, 4);
      EXPECT_EQ(shown.cols, 6);
    }
    // rfind at position 0 checks that the printed text starts with the converted input's sizes.
    EXPECT_EQ(printed.rfind("[1, 3, 4, 6]\n", 0), 0u) << printed;
  }
  // Without a recording hook the display only logs.
  InferenceArgsCollection args = cpu_args();
  args.inference_args.plot_inputs = 1;
  CaptureLog log;
  testing::internal::CaptureStdout();
  model->model_forward({KestoIValue(image({1, 3, 2, 2}))}, args);
  testing::internal::GetCapturedStdout();
  // With no RecordedDisplay active, each plot becomes a log line giving its size and channel
  // count.
  EXPECT_TRUE(log.contains("debug display \"input plot\": 2 x 2 image with 3 channels"));
  EXPECT_TRUE(log.contains("debug display \"return in forward (m)\": 2 x 2 image with 3 channels"));
}

// --- Model server -----------------------------------------------------------

TEST(ModelServer, WorldsCreateAndTearDownTheServer) {
  EXPECT_FALSE(get_model_server().has_server());
  try {
    get_model_server().get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Please add KestoWorld at the beginning of main function.");
  }
  // Unloading models without a world also throws.
  EXPECT_THROW(kesto::util::unloadModels(), std::runtime_error);
  {
    auto first = std::make_unique<KestoWorld>();
    auto* server = get_model_server().get();
    {
      KestoWorld second;
      // A nested world reuses the server of the outer one; the server survives the inner world
      // ending.
      EXPECT_EQ(get_model_server().get(), server);
    }
    EXPECT_EQ(get_model_server().get(), server);
    get_result_cache().insert(CacheValue(KestoIValue(1)), KestoHash(1, 2, 3, 4));
  }
  EXPECT_FALSE(get_model_server().has_server());
  // Ending the last world removes the server and empties the result cache.
  EXPECT_EQ(get_result_cache().find(KestoHash(1, 2, 3, 4)), nullptr);
}

TEST(ModelServer, HolderStillHoldingAServerReleasesItQuietly) {
  CaptureLog log;
  {
    // A server holder used directly, with no KestoWorld to tear it down.
    kesto::workload_management::ModelServer holder;
    holder.create();
    ASSERT_TRUE(holder.get()->load_model_bytes(scale_file(2.0), ""));
  }
  // Destroying a holder that still holds a server logs a warning rather than failing.
  EXPECT_TRUE(log.contains("Model server was not properly torn down."));
}

TEST(ModelServer, SameNameDifferentFilesAreDifferentModels) {
  KestoWorld world;
  auto& server = *get_model_server().get();
  CaptureLog log;
  // Scrambling pads at random: each write of a model is a file of its own.
  const auto file = scale_file(2.0, "same");
  const auto a = server.load_model_bytes(file, "");
  const auto a_again = server.load_model_bytes(file, "");
  const auto b = server.load_model_bytes(scale_file(5.0, "same"), "");
  ASSERT_TRUE(a && a_again && b);
  // Loading the same bytes twice returns the same key and logs the duplicate; the model count
  // stays at 2.
  EXPECT_EQ(*a, *a_again);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(log.contains("tried to register a model that is already present"));
  EXPECT_EQ(server.model_count(), 2u);
  const auto in = std::vector<KestoIValue>{KestoIValue(image({1, 3, 2, 2}, 1.0f))};
  // Distinct hashes keep the second run from being answered with the first run's cached result.
  auto out_a = server.run(*a, in, cpu_args(), "forward", KestoHash(1, 0, 0, 0), true);
  auto out_b = server.run(*b, in, cpu_args(), "forward", KestoHash(2, 0, 0, 0), true);
  EXPECT_FLOAT_EQ(out_a[0].get_tensor().tensor.flatten()[0].item<float>(), 2.0f);
  EXPECT_FLOAT_EQ(out_b[0].get_tensor().tensor.flatten()[0].item<float>(), 5.0f);
  // A one-byte file gives no key, and the wrong-format error is logged.
  EXPECT_FALSE(server.load_model_bytes(std::vector<char>{'x'}, "").has_value());
  EXPECT_TRUE(log.contains("internal error: wrong model format"));
}

TEST(ModelServer, CachedRunsSkipTheModel) {
  KestoWorld world;
  auto& server = *get_model_server().get();
  const auto key = *server.load_model_bytes(scale_file(2.0), "");
  const auto in = std::vector<KestoIValue>{KestoIValue(image({1, 3, 2, 2}))};
  const KestoHash hash(9, 9, 9, 9);
  server.run(key, in, cpu_args(), "forward", hash, true);
  // The model is unregistered, but a run under the same hash is still answered from the result
  // cache.
  server.unregister_model(key);
  CaptureLog log;
  auto again = server.run(key, in, cpu_args(), "forward", hash, true);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_TRUE(log.contains("found entry in model server"));
  // A single value under the hash is no model result.
  get_result_cache().insert(CacheValue(KestoIValue(1)), KestoHash(5, 5, 5, 5));
  EXPECT_THROW(server.run(key, in, cpu_args(), "forward", KestoHash(5, 5, 5, 5), true), std::exception);
  EXPECT_TRUE(log.contains("cache contains invalid entry, we expected a vector"));
  // An unknown key with an uncached hash reaches the registry lookup and fails there.
  EXPECT_THROW(server.run("unknown", in, cpu_args(), "forward", KestoHash(6, 0, 0, 0), true), std::exception);
  EXPECT_TRUE(log.contains("model not found"));
}

TEST(ModelServer, MemorySavingRunsUnloadEveryModelFirst) {
  KestoWorld world;
  auto& server = *get_model_server().get();
  const auto key = *server.load_model_bytes(scale_file(2.0), "");
  auto args = cpu_args();
  // With gpu_mem_opti set, a run first clears the cache and unloads every model, then sets the
  // model up again.
  args.inference_args.gpu_mem_opti = 1;
  const auto in = std::vector<KestoIValue>{KestoIValue(image({1, 3, 2, 2}))};
  // The first run loads the model, so the second one has something to unload.
  server.run(key, in, args, "forward", KestoHash(1, 0, 0, 0), false);
  DebugLogging debug;
  CaptureLog log;
  server.run(key, in, args, "forward", KestoHash(2, 0, 0, 0), false);
  EXPECT_TRUE(log.contains("cache clear"));
  EXPECT_TRUE(log.contains("unload scale from backend TORCHSCRIPT_CPU_FP32"));
  EXPECT_TRUE(log.contains("finished setup of scale"));
  // Without the store flag nothing was cached.
  EXPECT_EQ(get_result_cache().find(KestoHash(2, 0, 0, 0)), nullptr);
}

TEST(ModelServer, FailedRunsAreRetriedOnceThenReportedToTheUser) {
  KestoWorld world;
  auto& server = *get_model_server().get();
  struct Case {
    const char* what;
    bool cancel;
    // `mode` is copied into the arguments; mode 3 is rejected without any run attempt. `runs` is
    // the expected number of run attempts.
    int mode;
    int runs;
  };
  const Case cases[] = {
      {"runner fails", false, 0, 2},
      {"unsupported mode", false, 3, 0},
      {"cancel is not retried", true, 0, 1},
  };
  for (const auto& c : cases) {
    int runs = 0;
    RunnerOverride failing([&](PayloadLoader loader, const model_metadata::ExportedModel& m) {
      return std::shared_ptr<IModelRunner>(std::make_shared<FailingRunner>(std::move(loader), m, &runs, c.cancel));
    });
    // Each case uses its own model name, so a new model entry is built with the factory in place
    // for that case.
    const auto key = *server.load_model_bytes(scale_file(2.0, c.what), "");
    const KestoHash kept(77, 0, 0, 0);
    // A value put in the cache beforehand shows whether the failed run emptied the cache.
    get_result_cache().insert(CacheValue(KestoIValue(1)), kept);
    auto args = cpu_args();
    args.mode = c.mode;
    CaptureLog log;
    if (c.cancel) {
      EXPECT_THROW(server.run(key, {KestoIValue(image({1, 3, 2, 2}))}, args, "forward", KestoHash(3, 0, 0, 0), true),
                   InterruptCancelException);
      // A cancel is rethrown after one attempt and leaves the cache untouched.
      EXPECT_NE(get_result_cache().find(kept), nullptr) << c.what;
    } else {
      try {
        server.run(key, {KestoIValue(image({1, 3, 2, 2}))}, args, "forward", KestoHash(3, 0, 0, 0), true);
        FAIL() << c.what;
      } catch (const MessageToUserException& e) {
        EXPECT_STREQ(e.message,
                     "Running of the ai model failed. This is probably due to insufficient amount of RAM or VRAM.");
        // Users always see the memory message; what() carries the real cause.
        EXPECT_STREQ(e.what(), c.mode == 0 ? "out of memory" : "mode not supported") << c.what;
      }
      EXPECT_TRUE(log.contains("inference failed on first try...")) << c.what;
      EXPECT_TRUE(log.contains("failed on second attempt too...")) << c.what;
      // Emptying the cache between attempts drops the entry put there before the run.
      EXPECT_EQ(get_result_cache().find(kept), nullptr) << c.what;
    }
    EXPECT_EQ(runs, c.runs) << c.what;
    EXPECT_EQ(get_result_cache().find(KestoHash(3, 0, 0, 0)), nullptr) << c.what;
  }
}

// Model bytes that cannot be read and inputs that cannot be converted are not
// cured by unloading every model and emptying the result cache: the run
// fails at once. The user still reads the usual text; what() and the log
// name the cause.
TEST(ModelServer, FailuresMemoryCannotCureAreReportedAtOnceWithTheirCause) {
  KestoWorld world;
  auto& server = *get_model_server().get();
  test::TempDir dir;
  auto module = test::scale_module(2.0);
  const auto beside = test::model_file_beside(test::image_model("hollow"), test::module_bytes(module), dir.path(), "hollow");
  // An empty hollow.bin in the folder makes the payload load as empty, which is the first case's
  // cause.
  test::write_bytes(dir.path() / "hollow.bin", {});
  struct Case {
    const char* what;
    std::vector<char> file;
    KestoTensor input;
    std::string cause;
  };
  const Case cases[] = {
      {"empty payload file", beside, image({1, 3, 2, 2}),
       "model hollow could not be loaded: the TorchScript payload is empty"},
      {"input without a colour format", scale_file(2.0),
       KestoTensor(at::full({1, 3, 2, 2}, 0.5f), BCHW, ARBITRARY_CHANNELS, ZERO_TO_ONE),
       "can't convert raw format: channels without a colour format cannot become RGB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = server.load_model_bytes(c.file, dir.path().string());
    ASSERT_TRUE(key.has_value());
    const KestoHash kept(78, 0, 0, 0);
    get_result_cache().insert(CacheValue(KestoIValue(1)), kept);
    CaptureLog log;
    try {
      server.run(*key, {KestoIValue(c.input)}, cpu_args(), "forward", KestoHash(4, 0, 0, 0), true);
      ADD_FAILURE() << "no exception";
    } catch (const MessageToUserException& e) {
      EXPECT_STREQ(e.message,
                   "Running of the ai model failed. This is probably due to insufficient amount of RAM or VRAM.");
      EXPECT_EQ(std::string(e.what()), c.cause);
    }
    // The log names the cause, and the retry message is absent: these failures are not retried.
    EXPECT_TRUE(log.contains("inference failed: " + c.cause));
    EXPECT_FALSE(log.contains("inference failed on first try..."));
    // The entry set beforehand survives, showing the cache was not emptied.
    EXPECT_NE(get_result_cache().find(kept), nullptr);
  }
}

TEST(ModelServer, UnloadWhileAnotherThreadRegisters) {
  KestoWorld world;
  auto& server = *get_model_server().get();
  std::atomic<bool> stop{false};
  // Unloads run nonstop on another thread while models are registered here.
  std::thread unloader([&] {
    while (!stop) kesto::util::unloadModels();
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(server.load_model_bytes(scale_file(1.0 + i, "m" + std::to_string(i)), ""));
  stop = true;
  unloader.join();
  // All 50 registrations survive the concurrent unloads.
  EXPECT_EQ(server.model_count(), 50u);
}

TEST(ModelServer, TensorFromRawMemoryCopiesTheBlock) {
  std::vector<float> pixels = {0.f, 1.f, 2.f, 3.f, 4.f, 5.f};
  // A 1 x 1 x 2 x 3 float block tagged R and 0..255, on CPU.
  auto memory = std::make_shared<kesto::RawMemoryObject>(pixels.data(), FLOAT_32, R, std::vector<int64_t>{1, 1, 2, 3},
                                                         BCHW, ZERO_TO_255, CPU, std::nullopt, false);
  auto tensor = kesto::util::tensor_from_raw_memory(memory);
  EXPECT_EQ(tensor->get_sizes(), (std::vector<int64_t>{1, 1, 2, 3}));
  EXPECT_EQ(tensor->get_color_format(), R);
  EXPECT_EQ(tensor->get_value_range(), ZERO_TO_255);
  // Element [0][0][1][2] sits at flat position 1 * 3 + 2 = 5, which holds 5.
  EXPECT_FLOAT_EQ(tensor->tensor[0][0][1][2].item<float>(), 5.f);
}

}  // namespace
