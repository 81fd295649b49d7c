// The ONNX runner on payloads the tests write as protobuf bytes, and ONNX
// models run through the model object and the inference node.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/inference_ops.h"
#include "logsink/capture_sink.h"
#include "model_writer.h"
#include "models/full/kesto_model.h"
#include "models/full/onnx_runner.h"
#include "models/kesto_world.h"
#include "onnx_models.h"

namespace {

using namespace kesto::ml_core;
using kesto::Logging::CaptureLog;
using kesto::computation_graph::GraphEvaluator;
using kesto::workload_management::KestoWorld;
namespace ops = kesto::ops;
namespace test = kesto::test;

// Whether a captured line contains `part`.
bool logged(const CaptureLog& log, const std::string& part) {
  // Matches a substring anywhere in any captured line, so a case can expect only a fragment such
  // as "Add" or "catched".
  for (const auto& text : log.texts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}
namespace onnx = kesto::test::onnx;

// The lambda holds its own copy of the bytes, so every call of the loader returns the same payload
// again, including a later call made on reload.
PayloadLoader bytes_loader(std::vector<char> bytes) {
  return [bytes] { return std::optional<std::vector<char>>(bytes); };
}

// Loads with empty exported-model metadata onto the CPU FP32 backend; a failed load is recorded as
// a test failure, but the runner is still returned, so the checks that follow report their own
// failures too.
ONNXModelRunner loaded(const std::vector<char>& payload) {
  ONNXModelRunner runner(bytes_loader(payload), model_metadata::ExportedModel());
  EXPECT_TRUE(runner.load(basic_types::ONNX_CPU_FP32));
  return runner;
}

// Tags every tensor BCHW, RGB and ZERO_TO_ONE whatever its rank; the runner tests only pass the
// tensor through.
KestoIValue tensor_value(at::Tensor t) { return KestoIValue(KestoTensor(std::move(t), BCHW, RGB, ZERO_TO_ONE)); }

// On an empty result it records the failure and returns no tensors, so the caller's size assertion
// stops the test instead of unpacking nothing.
std::vector<at::Tensor> outputs_of(const std::optional<c10::IValue>& result) {
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  return result->toTensorList().vec();
}

TEST(OnnxRunner, ApiIsBoundAtLoad) { EXPECT_TRUE(onnxRuntimeAvailable()); }

TEST(OnnxRunner, IdentityAndCastKeepValuesForEachElementType) {
  struct Case {
    int from, to;
    at::ScalarType in, out;
    bool cast;
  };
  // Both element types pass through an identity model, and a cast model covers each direction
  // between float and half.
  const Case cases[] = {
      {onnx::kFloat, onnx::kFloat, at::kFloat, at::kFloat, false},
      {onnx::kFloat16, onnx::kFloat16, at::kHalf, at::kHalf, false},
      {onnx::kFloat, onnx::kFloat16, at::kFloat, at::kHalf, true},
      {onnx::kFloat16, onnx::kFloat, at::kHalf, at::kFloat, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto runner = loaded(c.cast ? onnx::cast_model(c.from, c.to) : onnx::identity_model(c.from));
    // The values are 0, 0.125, …, 2.875, and half precision holds all of them exactly, so the half
    // cases can be compared with at::equal and need no tolerance.
    const at::Tensor x = at::arange(24, at::kFloat).div(8).reshape({1, 2, 3, 4}).to(c.in);
    const auto out = outputs_of(runner.run({tensor_value(x)}, false, nullptr));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].scalar_type(), c.out);
    EXPECT_EQ(out[0].device().type(), at::kCPU);
    // The input and output types differ in the cast cases, so both sides are widened to float
    // before the comparison.
    EXPECT_TRUE(at::equal(out[0].to(at::kFloat), x.to(at::kFloat)));
  }
}

TEST(OnnxRunner, AddTwoOutputsAndConvMatchTheTensorLibrary) {
  const at::Tensor a = at::rand({1, 3, 5, 7});
  const at::Tensor b = at::rand({1, 3, 5, 7});
  {
    auto runner = loaded(onnx::add_model(onnx::kFloat));
    const auto out = outputs_of(runner.run({tensor_value(a), tensor_value(b)}, false, nullptr));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(at::allclose(out[0], a + b));
  }
  {
    // The second output is the input added to itself, and doubling is exact in half precision, so
    // exact equality holds here as well.
    auto runner = loaded(onnx::two_output_model(onnx::kFloat16));
    const at::Tensor h = a.to(at::kHalf);
    const auto out = outputs_of(runner.run({tensor_value(h)}, false, nullptr));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(at::equal(out[0], h));
    EXPECT_TRUE(at::equal(out[1], h + h));
  }
  {
    // There are 4 output and 3 input channels with 3x3 kernels; the freshly made tensors are
    // contiguous, so copying data_ptr in order gives the row-major weights the model file takes.
    const at::Tensor w = at::randn({4, 3, 3, 3});
    const at::Tensor bias = at::randn({4});
    std::vector<float> wv(w.data_ptr<float>(), w.data_ptr<float>() + w.numel());
    std::vector<float> bv(bias.data_ptr<float>(), bias.data_ptr<float>() + 4);
    auto runner = loaded(onnx::conv_model(3, 4, wv, bv));
    const auto out = outputs_of(runner.run({tensor_value(a)}, false, nullptr));
    ASSERT_EQ(out.size(), 1u);
    // Stride 1 and padding 1 keep the 5x7 size; the tolerances allow for a different order of
    // summation inside the runtime.
    EXPECT_TRUE(at::allclose(out[0], at::conv2d(a, w, bias, 1, 1), 1e-4, 1e-5));
  }
}

TEST(OnnxRunner, FeedViewsReachTheRuntimeInTheirLogicalOrder) {
  auto runner = loaded(onnx::identity_model(onnx::kFloat));
  // 72 distinct values make any read of the wrong element change the result.
  const at::Tensor base = at::arange(2 * 3 * 4 * 3, at::kFloat).reshape({2, 3, 4, 3});
  struct Case {
    std::string name;
    at::Tensor view;
  };
  // A BHWC tensor viewed as BCHW, a column slice, and a row-major batch that
  // starts inside its storage.
  const Case cases[] = {
      {"permuted", base.permute({0, 3, 1, 2})},
      {"sliced", base.narrow(3, 1, 2)},
      {"offset", base.narrow(0, 1, 1)},
  };
  // The permuted view has non-contiguous strides, the column slice skips elements inside each row,
  // and the offset view begins 36 floats into the storage; matching each view's logical values
  // shows the runner does not read the raw storage as it lies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = outputs_of(runner.run({tensor_value(c.view)}, false, nullptr));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(at::equal(out[0], c.view));
  }
}

TEST(OnnxRunner, OutputsOwnTheirMemoryApartFromFeedAndSession) {
  const at::Tensor x = at::rand({1, 3, 5, 7});
  const at::Tensor expected = x.clone();
  {
    // A clone, so zeroing the feed later leaves x and expected untouched.
    at::Tensor feed = x.clone();
    std::vector<at::Tensor> out;
    {
      auto runner = loaded(onnx::two_output_model(onnx::kFloat));
      out = outputs_of(runner.run({tensor_value(feed)}, false, nullptr));
      // The feed is read in place; writing to it later must not reach the
      // outputs, and the outputs stay valid when the session goes.
      feed.zero_();
      // The session ends inside the block while the outputs live on outside it.
      EXPECT_TRUE(runner.unload());
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(at::equal(out[0], expected));
    EXPECT_TRUE(at::equal(out[1], expected + expected));
    // Writing to the first output must not change the second, so the two outputs do not share
    // memory.
    out[0].add_(1);
    EXPECT_TRUE(at::equal(out[1], expected + expected));
  }
  {
    // The runtime hands a graph input named as an output back as it was fed.
    at::Tensor feed = x.clone();
    auto runner = loaded(onnx::passthrough_model(onnx::kFloat));
    const auto out = outputs_of(runner.run({tensor_value(feed)}, false, nullptr));
    // Zeroing after the run shows the passed-through output does not alias the feed.
    feed.zero_();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(at::equal(out[0], expected));
  }
}

TEST(OnnxRunner, RefusedFeedsGiveNoResult) {
  struct Case {
    std::string name;
    std::vector<char> payload;
    std::vector<KestoIValue> feed;
    std::string logged;
  };
  const at::Tensor x = at::ones({1, 3, 4, 4});
  // Each refused case makes run return no value and log a matching fragment; in the last case the
  // 4x4 and 5x4 inputs do not broadcast, and the log names the failing Add node.
  const Case cases[] = {
      {"not a tensor", onnx::identity_model(onnx::kFloat), {KestoIValue(5)}, "cannot put 4 into onnx input"},
      {"int64 input", onnx::cast_model(onnx::kInt64, onnx::kFloat), {tensor_value(x.to(at::kLong))},
       "onnx data type error"},
      {"int64 output", onnx::cast_model(onnx::kFloat, onnx::kInt64), {tensor_value(x)}, "onnx data type error"},
      {"short feed", onnx::add_model(onnx::kFloat), {tensor_value(x)}, "onnx feed has 1 values, the session takes 2"},
      {"long feed", onnx::identity_model(onnx::kFloat), {tensor_value(x), tensor_value(x)},
       "onnx feed has 2 values, the session takes 1"},
      {"shapes that do not add", onnx::add_model(onnx::kFloat), {tensor_value(x), tensor_value(at::ones({1, 3, 5, 4}))},
       "Add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = loaded(c.payload);
    // The capture is made after the load, so the expected fragment has to come from the run.
    CaptureLog log;
    EXPECT_FALSE(runner.run(c.feed, false, nullptr).has_value());
    EXPECT_TRUE(logged(log, c.logged));
  }
  // A feed tensor of another type than the session input fails the typed access.
  auto runner = loaded(onnx::identity_model(onnx::kFloat));
  // A wrong element type in a tensor feed throws rather than returning an empty result, unlike the
  // refused cases above.
  EXPECT_THROW(runner.run({tensor_value(x.to(at::kHalf))}, false, nullptr), std::exception);
}

TEST(OnnxRunner, LoadingBackendsAndBadPayloads) {
  const auto payload = onnx::identity_model(onnx::kFloat);
  ONNXModelRunner runner(bytes_loader(payload), model_metadata::ExportedModel());
  {
    CaptureLog log;
    // A DML request fails, logs, and leaves the runner unloaded; the CUDA request that follows
    // loads but reports the CPU backend.
    EXPECT_FALSE(runner.load(basic_types::ONNX_DML_FP16));
    EXPECT_TRUE(logged(log, "cannot load onto DML backend"));
    EXPECT_FALSE(runner.is_loaded());
  }
  EXPECT_TRUE(runner.load(basic_types::ONNX_CUDA_FP32));
  EXPECT_EQ(runner.get_backend(), basic_types::ONNX_CPU_FP32);
  // Moving to CUDA afterwards records CUDA as the backend while the runner stays loaded.
  runner.move_to_backend(basic_types::ONNX_CUDA_FP32);
  EXPECT_EQ(runner.get_backend(), basic_types::ONNX_CUDA_FP32);
  EXPECT_TRUE(runner.is_loaded());

  const auto session = runner.get_session();
  std::vector<char> garbage = {'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'};
  std::vector<char> empty;
  // Text bytes and an empty payload each make load_payload fail and log, and the earlier session
  // and backend are kept.
  for (auto* bad : {&garbage, &empty}) {
    CaptureLog log;
    EXPECT_FALSE(runner.load_payload(*bad, basic_types::ONNX_CPU_FP32));
    EXPECT_TRUE(logged(log, "catched"));
    EXPECT_EQ(runner.get_session(), session);
    EXPECT_EQ(runner.get_backend(), basic_types::ONNX_CUDA_FP32);
  }
  EXPECT_TRUE(runner.unload());
  EXPECT_FALSE(runner.is_loaded());
  CaptureLog log;
  // After unload a run throws and logs, where a refused feed would only give an empty result.
  EXPECT_THROW(runner.run({tensor_value(at::ones({1, 3, 2, 2}))}, false, nullptr), std::exception);
  EXPECT_TRUE(logged(log, "model not loaded"));
}

TEST(OnnxRunner, SameBackendKeepsTheSessionAndAFailedReloadLeavesItUnloaded) {
  int loads = 0;
  const auto payload = onnx::identity_model(onnx::kFloat);
  // The first call of the loader returns a valid model; each later call returns a single invalid
  // byte, so any reload fails.
  ONNXModelRunner runner(
      [&loads, payload] {
        ++loads;
        return std::optional<std::vector<char>>(loads == 1 ? payload : std::vector<char>{'x'});
      },
      model_metadata::ExportedModel());
  ASSERT_TRUE(runner.load(basic_types::ONNX_CPU_FP32));
  const auto session = runner.get_session();
  // A move to the backend already in use does not call the loader again and keeps the same
  // session.
  runner.move_to_backend(basic_types::ONNX_CPU_FP32);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(runner.get_session(), session);

  // A move to another backend reloads, takes the bad bytes, and is left with the new backend
  // recorded but no session, so a run throws.
  runner.move_to_backend(basic_types::ONNX_CUDA_FP32);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(runner.get_backend(), basic_types::ONNX_CUDA_FP32);
  EXPECT_FALSE(runner.is_loaded());
  EXPECT_THROW(runner.run({tensor_value(at::ones({1, 3, 2, 2}))}, false, nullptr), std::exception);
}

// --- through the model object and the inference node ----------------------

model_metadata::ExportedModel onnx_image_model(const std::string& name, basic_types::DataTypeMessage type,
                                               int outputs = 1) {
  // Sets the data type of input 0 and of each output to `type`; `outputs` has to match the number
  // of outputs the embedded payload produces.
  auto model = test::image_model(name, outputs);
  model.mutable_inputs(0)->mutable_content()->mutable_meta_tensor()->set_data_type(type);
  for (int k = 0; k < outputs; ++k) {
    model.mutable_outputs(k)->mutable_content()->mutable_meta_tensor()->set_data_type(type);
  }
  return model;
}

// Limits inference to the ONNX CPU FP32 backend.
InferenceArgsCollection onnx_args() {
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::ONNX_CPU_FP32};
  return args;
}

TEST(OnnxModel, RunsFloatAndHalfModelsThroughTheModelObject) {
  struct Case {
    basic_types::DataTypeMessage type;
    int onnx_type;
  };
  for (const Case& c : {Case{basic_types::FLOAT_32, onnx::kFloat}, Case{basic_types::FLOAT_16, onnx::kFloat16}}) {
    SCOPED_TRACE(c.onnx_type);
    // The input stays float in both cases; the loose tolerance covers half rounding of the doubled
    // second output.
    const auto file = onnx::model_file_embedded(onnx_image_model("two", c.type, 2), onnx::two_output_model(c.onnx_type));
    auto model = load_model_from_bytes(file, "");
    ASSERT_TRUE(model.has_value());
    const at::Tensor x = at::rand({1, 3, 6, 5});
    const auto out = (*model)->model_forward({tensor_value(x)}, onnx_args());
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out[1].holds_tensor());
    EXPECT_TRUE(at::allclose(out[1].get_tensor().tensor.to(at::kFloat), x * 2, 1e-2, 1e-3));
    ASSERT_TRUE((*model)->get_current_backend().has_value());
    EXPECT_EQ(*(*model)->get_current_backend(), basic_types::ONNX_CPU_FP32);
  }
}

TEST(OnnxModel, BadPayloadFailsTheLoad) {
  // Reading the file succeeds despite the bad payload; the failure only shows at the first
  // forward, which throws, logs, and leaves no current backend.
  const auto file = onnx::model_file_embedded(onnx_image_model("bad", basic_types::FLOAT_32), {'b', 'a', 'd'});
  auto model = load_model_from_bytes(file, "");
  ASSERT_TRUE(model.has_value());
  CaptureLog log;
  EXPECT_THROW((*model)->model_forward({tensor_value(at::ones({1, 3, 2, 2}))}, onnx_args()), std::exception);
  EXPECT_TRUE(logged(log, "model runner could not be loaded"));
  EXPECT_FALSE((*model)->get_current_backend().has_value());
}

// A runner whose move to a backend loses its session, as a failed reload does.
class LosingRunner : public ONNXModelRunner {
 public:
  using ONNXModelRunner::ONNXModelRunner;
  // Drops the session but still records the backend, so the runner claims a backend while holding
  // no session.
  void move_to_backend(basic_types::Backend b) override {
    unload();
    backend = b;
  }
};

TEST(OnnxModel, RunnerLeftWithoutASessionFailsTheLoad) {
  // register_runner returns the factory it replaces, which is put back as soon as loadModel has
  // run, before the checks.
  RunnerFactory previous = register_runner(PayloadKind::onnx, [](PayloadLoader loader, const model_metadata::ExportedModel& m) {
    return std::shared_ptr<IModelRunner>(std::make_shared<LosingRunner>(std::move(loader), m));
  });
  const auto file =
      onnx::model_file_embedded(onnx_image_model("losing", basic_types::FLOAT_32), onnx::identity_model(onnx::kFloat));
  auto model = load_model_from_bytes(file, "");
  ASSERT_TRUE(model.has_value());
  CaptureLog log;
  // The runner survives construction but has no session after the move, and loadModel throws on
  // that state.
  EXPECT_THROW((*model)->loadModel(basic_types::ONNX_CPU_FP32), std::exception);
  register_runner(PayloadKind::onnx, previous);
  EXPECT_TRUE(logged(log, "model runner could not be loaded"));
  EXPECT_FALSE((*model)->get_current_backend().has_value());
}

TEST(OnnxModel, InferenceNodeEvaluatesAConvModel) {
  KestoWorld world;
  // Every weight is 1/27, so each output is the mean of a 3x3x3 window of ones with zero padding:
  // 1 inside, 18/27 on edges and 12/27 at corners.
  const at::Tensor w = at::full({3, 3, 3, 3}, 1.0f / 27);
  const at::Tensor bias = at::zeros({3});
  std::vector<float> wv(w.data_ptr<float>(), w.data_ptr<float>() + w.numel());
  const auto file = onnx::model_file_embedded(onnx_image_model("conv", basic_types::FLOAT_32),
                                              onnx::conv_model(3, 3, wv, std::vector<float>(3, 0.0f)));
  std::shared_ptr<ops::BaseOp> input =
      std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 3, 4, 4}, BCHW, CPU, FLOAT_32, RGB);
  auto node = std::make_shared<ops::InferenceOp>(file, std::vector<std::shared_ptr<ops::BaseOp>>{input}, onnx_args(), 0,
                                                 std::string());
  GraphEvaluator evaluator(node);
  auto result = evaluator.evaluateToRawMemory(std::make_shared<EmptyCallback>());
  ASSERT_EQ(result.status, 0);
  const auto* data = static_cast<const float*>(result.value->get_data_ptr());
  // The 1x3x4x4 output holds 48 floats of 4 bytes each.
  ASSERT_EQ(result.value->get_memory_size(), 48u * 4);
  const at::Tensor expected = at::conv2d(at::ones({1, 3, 4, 4}), w, bias, 1, 1).contiguous();
  // The raw memory is read as contiguous BCHW floats and compared element by element with a
  // contiguous reference.
  for (int i = 0; i < 48; ++i) EXPECT_NEAR(data[i], expected.data_ptr<float>()[i], 1e-5) << i;
}

}  // namespace
