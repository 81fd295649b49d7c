// The multi-sampled and the sliced forward passes, on TorchScript models made
// by the tests and through the model server's inference modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/jit/api/module.h>

#include "logsink/capture_sink.h"
#include "ml_core/full/order_conversion.h"
#include "model_writer.h"
#include "models/full/kesto_model.h"
#include "models/full/libtorch_runner.h"
#include "models/full/model_server.h"
#include "models/kesto_world.h"
#include "recorded_display.h"

namespace {

using namespace kesto::ml_core;
using kesto::Logging::CaptureLog;
using kesto::workload_management::get_model_server;
using kesto::workload_management::KestoWorld;
namespace test = kesto::test;

// Whether a captured line contains `part`.
bool logged(const CaptureLog& log, const std::string& part) {
  // Checks each captured line for the fragment.
  for (const auto& text : log.texts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// forward(x) = x, remembering the last input in "seen".
torch::jit::Module seeing_identity() {
  // The attribute starts as zeros of size {1}; each forward overwrites it with the batch that was
  // fed, so tests can inspect the copies a pass built.
  torch::jit::Module module("SeeingIdentity");
  module.register_attribute("seen", c10::TensorType::get(), at::zeros({1}));
  module.define("def forward(self, x):\n  self.seen = x\n  return x\n");
  return module;
}

// Nearest-neighbour upscaling by two in height and width.
torch::jit::Module upscale_module() {
  torch::jit::Module module("Upscale");
  // Repeats each row and then each column twice, so a B x C x H x W input becomes B x C x 2H x 2W.
  module.define("def forward(self, x):\n  return x.repeat_interleave(2, 2).repeat_interleave(2, 3)\n");
  return module;
}

// forward(x) = (x, x * 3): two outputs.
torch::jit::Module two_outputs() {
  torch::jit::Module module("TwoOut");
  module.define("def forward(self, x):\n  return x, x * 3.0\n");
  return module;
}

// Builds an image model with the given number of outputs, marks every output's normalization as
// range and loads it from the embedded model bytes. A model file that does not read throws
// std::runtime_error.
std::shared_ptr<KestoModel> model_of(torch::jit::Module module, int outputs = 1,
                                     basic_types::NormalizationEnumMessage range = basic_types::ZERO_TO_ONE) {
  auto description = test::image_model("m", outputs);
  for (int k = 0; k < outputs; ++k) {
    description.mutable_outputs(k)->mutable_content()->mutable_meta_tensor()->mutable_normalization()->set_norm(range);
  }
  auto model = load_model_from_bytes(test::model_file_embedded(description, test::module_bytes(module)), "");
  if (!model) throw std::runtime_error("model file does not read");
  return *model;
}

InferenceArgsCollection cpu_args() {
  InferenceArgsCollection args;
  // Only the TorchScript CPU FP32 backend is allowed.
  args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
  return args;
}

// Wraps a tensor as an RGB image in the 0-to-1 range, BCHW unless another order is given.
KestoIValue image(at::Tensor t, OrderEnum order = BCHW) { return KestoIValue(KestoTensor(std::move(t), order, RGB, ZERO_TO_ONE)); }

at::Tensor tensor_of(const KestoIValue& value) {
  // A failed check here is non-fatal, so get_tensor is still called.
  EXPECT_TRUE(value.holds_tensor());
  return value.get_tensor().tensor;
}

MultisampleInferenceArgs multi(int samples, int extension, int parallel = 1, int mirror = 0) {
  MultisampleInferenceArgs m;
  m.samples = samples;
  m.max_extension = extension;
  m.parallel = parallel;
  m.allow_mirroring = mirror;
  return m;
}

// --- multi-sampled pass ---------------------------------------------------

TEST(MultisampledPass, IdentityReturnsItsInput) {
  struct Case {
    int samples, extension, parallel, mirror, padding;
  };
  // The cases cover extension 0, serial and parallel runs, mirroring on and off and all three
  // padding modes; for an identity model, averaging the shifted copies must give back the input.
  const Case cases[] = {{2, 4, 1, 1, PAD_REFLECT}, {4, 16, 0, 1, PAD_REPLICATE}, {8, 8, 1, 0, PAD_CONSTANT},
                        {3, 0, 0, 1, PAD_REFLECT}, {6, 10, 1, 1, PAD_REFLECT}};
  auto model = model_of(seeing_identity());
  const at::Tensor x = at::rand({1, 3, 12, 17});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, extension " + std::to_string(c.extension));
    auto m = multi(c.samples, c.extension, c.parallel, c.mirror);
    m.padding_mode = c.padding;
    const auto out = model->run_multisampled_forward({image(x)}, cpu_args(), m);
    ASSERT_EQ(out.size(), 1u);
    // The average is taken over float copies, so it is compared within tolerances instead of
    // exactly.
    EXPECT_TRUE(at::allclose(tensor_of(out[0]), x, 1e-5, 1e-6));
  }
}

TEST(MultisampledPass, ShiftsFollowTheOffsetTables) {
  auto model = model_of(seeing_identity());
  // One lit pixel in the corner shows where each copy's shift put it.
  at::Tensor x = at::zeros({1, 3, 6, 6});
  // One pixel lit in all three channels at row 0, column 0.
  x.index_put_({0, at::indexing::Slice(), 0, 0}, 1.0f);
  struct Case {
    int extension;
    std::vector<std::pair<int, int>> shifts;
  };
  // Per copy, the (column, row) where the lit pixel must appear; for extension 16, copy 0 finds it
  // at column 8, row 5.
  const Case cases[] = {
      {16, {{8, 5}, {4, 10}, {12, 1}, {2, 7}, {10, 12}, {6, 3}}},
      {10, {{5, 3}, {2, 6}, {7, 1}, {1, 4}, {6, 7}, {3, 2}}},
  };
  for (const Case& c : cases) {
    auto m = multi(6, c.extension);
    // Constant padding adds nothing to the copy, so each copy sums to 3: one pixel in three
    // channels.
    m.padding_mode = PAD_CONSTANT;
    auto args = cpu_args();
    model->run_multisampled_forward({image(x)}, args, m);
    // The runner is cast to the libtorch runner to read the module's "seen" attribute.
    auto runner = std::dynamic_pointer_cast<LibtorchModelRunner>(model->get_runner());
    ASSERT_TRUE(runner);
    const at::Tensor seen = runner->get_module()->attr("seen").toTensor();
    // The six copies form one batch, each grown by the extension in height and width.
    ASSERT_EQ(seen.sizes(), (at::IntArrayRef{6, 3, 6 + c.extension, 6 + c.extension}));
    for (int s = 0; s < 6; ++s) {
      const auto [dx, dy] = c.shifts[s];
      EXPECT_EQ(seen[s][0][dy][dx].item<float>(), 1.0f) << "copy " << s << " extension " << c.extension;
      EXPECT_EQ(seen[s].sum().item<float>(), 3.0f);
    }
  }
}

TEST(MultisampledPass, UpscalingModelWithItsRatioEqualsThePlainPass) {
  auto model = model_of(upscale_module());
  const at::Tensor x = at::rand({1, 3, 9, 14});
  const auto plain = model->model_forward({image(x)}, cpu_args());
  for (int parallel : {0, 1}) {
    auto m = multi(4, 8, parallel, 1);
    // The result-to-input ratio 2/1 matches the model's doubling; with it, the serial and the
    // parallel pass both equal the plain pass.
    m.result_to_input_num = 2;
    m.result_to_input_denum = 1;
    const auto out = model->run_multisampled_forward({image(x)}, cpu_args(), m);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(at::allclose(tensor_of(out[0]), tensor_of(plain[0]), 1e-5, 1e-6));
  }
}

TEST(MultisampledPass, CombinedOutputKeepsTheModelsValueRange) {
  auto model = model_of(two_outputs(), 2, basic_types::MINUS_ONE_TO_ONE);
  const auto out = model->run_multisampled_forward({image(at::rand({1, 3, 8, 8}))}, cpu_args(), multi(2, 4));
  ASSERT_EQ(out.size(), 2u);
  // Both combined outputs keep the -1-to-1 range the model declares.
  for (const auto& o : out) EXPECT_EQ(o.get_tensor().get_value_range(), MINUS_ONE_TO_ONE);
}

TEST(MultisampledPass, KeepSizeAveragesTheShrunkImage) {
  auto model = model_of(seeing_identity());
  auto m = multi(3, 4, 0, 1);
  // With keep size on, a 12 x 10 input and extension 4 give 8 x 6, smaller by the extension in
  // each dimension.
  m.jitter_keep_size = 1;
  // A constant image averages to the same constant whatever the shifts.
  const at::Tensor x = at::full({1, 3, 12, 10}, 0.5f);
  const auto out = model->run_multisampled_forward({image(x)}, cpu_args(), m);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tensor_of(out[0]).sizes(), (at::IntArrayRef{1, 3, 8, 6}));
  EXPECT_TRUE(at::allclose(tensor_of(out[0]), at::full({1, 3, 8, 6}, 0.5f)));
}

TEST(MultisampledPass, OneSampleIsThePlainPassAndBadArgumentsAreRefused) {
  auto model = model_of(seeing_identity());
  const at::Tensor x = at::rand({1, 3, 5, 5});
  {
    CaptureLog log;
    // One copy returns the input exactly, and extension 16 raises no "max extension" message.
    const auto out = model->run_multisampled_forward({image(x)}, cpu_args(), multi(1, 16));
    EXPECT_TRUE(at::equal(tensor_of(out[0]), x));
    EXPECT_FALSE(logged(log, "max extension"));
  }
  struct Case {
    int samples, denum;
    std::string logged;
  };
  // Sample counts outside 1 to 256 and a zero ratio denominator each throw std::invalid_argument
  // after logging the message shown.
  const Case cases[] = {{0, 1, "multi-sampling needs 1 to 256 samples, not 0"},
                        {-3, 1, "multi-sampling needs 1 to 256 samples, not -3"},
                        {257, 1, "multi-sampling needs 1 to 256 samples, not 257"},
                        {4, 0, "denominator"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    auto m = multi(c.samples, 4);
    m.result_to_input_denum = c.denum;
    CaptureLog log;
    EXPECT_THROW(model->run_multisampled_forward({image(x)}, cpu_args(), m), std::invalid_argument);
    EXPECT_TRUE(logged(log, c.logged));
  }
  // 256 copies are within the tables.
  const auto out = model->run_multisampled_forward({image(at::rand({1, 3, 3, 3}))}, cpu_args(), multi(256, 2));
  EXPECT_EQ(tensor_of(out[0]).sizes(), (at::IntArrayRef{1, 3, 3, 3}));
}

TEST(MultisampledPass, PlotsEachCopyBeforeAndAfterItsShift) {
  auto model = model_of(seeing_identity());
  auto args = cpu_args();
  args.inference_args.plot_inputs = 1;
  kesto::testing::RecordedDisplay display;
  // Standard output is captured and thrown away so the plotting text does not reach the test log.
  testing::internal::CaptureStdout();
  model->run_multisampled_forward({image(at::rand({1, 3, 5, 7}))}, args, multi(3, 4, 1, 1));
  testing::internal::GetCapturedStdout();
  std::vector<std::string> copies;
  for (const auto& shown : display.shown) {
    // Keeps only titles starting with "curr ", the per-copy plots.
    if (shown.title.rfind("curr ", 0) != 0) continue;
    copies.push_back(shown.title);
    // Before: the input as it came; jittered: grown by the extension.
    const bool before = shown.title == "curr before (m)";
    // Before the shift a copy is 5 x 7; jittered it is 9 x 11, grown by the extension of 4.
    EXPECT_EQ(shown.rows, before ? 5 : 9) << shown.title;
    EXPECT_EQ(shown.cols, before ? 7 : 11) << shown.title;
  }
  const std::vector<std::string> pair = {"curr before (m)", "curr jittered (m)"};
  std::vector<std::string> expected;
  // Three copies, each plotted before and then after its shift, in that order.
  for (int s = 0; s < 3; ++s) expected.insert(expected.end(), pair.begin(), pair.end());
  EXPECT_EQ(copies, expected);
  // The forward passes plot their feed and outputs too.
  const auto titles = display.titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "input plot"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "return in forward (m)"), titles.end());
}

// --- sliced pass ----------------------------------------------------------

SlicedInferenceArgs sliced(int slices, int overlap, int num = 1, int denum = 1) {
  // Fills slices, overlap and the result-to-input ratio, num / denum.
  SlicedInferenceArgs s;
  s.slices = slices;
  s.overlap = overlap;
  s.result_to_input_num = num;
  s.result_to_input_denum = denum;
  return s;
}

TEST(SlicedPass, IdentityReturnsItsInput) {
  struct Case {
    int height, slices, overlap;
  };
  // The cases include slices equal to the height (7 rows, 7 slices), an overlap equal to the slice
  // height (16 rows, 4 slices, overlap 4) and a single slice.
  const Case cases[] = {{10, 3, 1}, {10, 3, 0}, {11, 4, 2}, {7, 7, 0}, {9, 2, 4}, {13, 3, 3}, {16, 4, 4}, {5, 1, 2}};
  auto model = model_of(two_outputs(), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " rows, " + std::to_string(c.slices) + " slices, overlap " +
                 std::to_string(c.overlap));
    const at::Tensor x = at::rand({1, 3, c.height, 6});
    const auto out = model->run_sliced_forward({image(x)}, cpu_args(), sliced(c.slices, c.overlap));
    ASSERT_EQ(out.size(), 2u);
    // The identity output must be reassembled exactly; the times-three output is compared within
    // tolerance.
    EXPECT_TRUE(at::equal(tensor_of(out[0]), x));
    EXPECT_TRUE(at::allclose(tensor_of(out[1]), x * 3));
  }
}

TEST(SlicedPass, UpscalingModelWithItsRatioEqualsThePlainPass) {
  auto model = model_of(upscale_module());
  const at::Tensor x = at::rand({1, 3, 11, 5});
  const auto plain = model->model_forward({image(x)}, cpu_args());
  // Three slices with an overlap of 2 and ratio 2/1 on an 11-row input reproduce the plain
  // upscaled pass exactly.
  const auto out = model->run_sliced_forward({image(x)}, cpu_args(), sliced(3, 2, 2, 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(at::equal(tensor_of(out[0]), tensor_of(plain[0])));
}

TEST(SlicedPass, BhwcInputIsCutAlongItsHeight) {
  auto model = model_of(seeing_identity());
  const at::Tensor x = at::rand({1, 9, 4, 3});  // BHWC
  // The 9 rows of the BHWC input are cut into 3 slices with an overlap of 1 row.
  const auto out = model->run_sliced_forward({image(x, BHWC)}, cpu_args(), sliced(3, 1));
  ASSERT_EQ(out.size(), 1u);
  // The result is compared with the input permuted to BCHW, the order the pass returns.
  EXPECT_TRUE(at::equal(tensor_of(out[0]), x.permute({0, 3, 1, 2})));
}

TEST(SlicedPass, NoSlicesRunNothingAndBadArgumentsAreRefused) {
  auto model = model_of(seeing_identity());
  const at::Tensor x = at::rand({1, 3, 6, 4});
  {
    CaptureLog log;
    // Zero slices run nothing and return no outputs, logging a message that names overlap 1.
    EXPECT_TRUE(model->run_sliced_forward({image(x)}, cpu_args(), sliced(0, 1)).empty());
    EXPECT_TRUE(logged(log, "overlap 1"));
  }
  struct Case {
    SlicedInferenceArgs args;
    std::string logged;
  };
  // Each bad argument throws std::invalid_argument with the logged text; 6 rows in 3 slices give
  // slices 2 rows high, which an overlap of 3 exceeds.
  const Case cases[] = {{sliced(2, 1, 1, 0), "denominator"},
                        {sliced(7, 0), "cannot cut 6 rows into 7 slices"},
                        {sliced(2, -1), "overlap of 0 or more rows, not -1"},
                        {sliced(3, 3), "an overlap of 3 rows is more than the slice height 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    CaptureLog log;
    EXPECT_THROW(model->run_sliced_forward({image(x)}, cpu_args(), c.args), std::invalid_argument);
    EXPECT_TRUE(logged(log, c.logged));
  }
}

// --- through the model server ---------------------------------------------

TEST(InferenceModes, ServerRunsModesOneAndTwo) {
  KestoWorld world;
  auto description = test::image_model("modes");
  auto module = upscale_module();
  const auto file = test::model_file_embedded(description, test::module_bytes(module));
  // The model server is the shared one from get_model_server.
  auto* server = get_model_server().get();
  auto model = load_model_from_bytes(file, "");
  ASSERT_TRUE(model);
  const at::Tensor x = at::rand({1, 3, 8, 6});
  const auto plain = (*model)->model_forward({image(x)}, cpu_args());

  auto args = cpu_args();
  // Mode 1 runs the multi-sampled pass with the arguments in multi_args and an output-to-input
  // numerator of 2.
  args.mode = 1;
  args.multi_args = multi(2, 4);
  args.multi_args->result_to_input_num = 2;
  auto out = server->run_mode(*model, {image(x)}, args);
  EXPECT_TRUE(at::allclose(tensor_of(out[0]), tensor_of(plain[0]), 1e-5, 1e-6));

  // Mode 2 runs the sliced pass with sliced_args: 2 slices, an overlap of 1 and ratio 2/1.
  args.mode = 2;
  args.sliced_args = sliced(2, 1, 2, 1);
  out = server->run_mode(*model, {image(x)}, args);
  EXPECT_TRUE(at::equal(tensor_of(out[0]), tensor_of(plain[0])));

  args.sliced_args.reset();
  // With sliced_args empty, mode 2 throws std::bad_optional_access.
  EXPECT_THROW(server->run_mode(*model, {image(x)}, args), std::bad_optional_access);
}

}  // namespace
