// Which backend runs a model, and what each backend stands for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "logsink/capture_sink.h"
#include "models/backend_choice.h"

namespace {

using namespace kesto::ml_core;
using basic_types::Backend;
using kesto::Logging::CaptureLog;

// can_use_fp16 matters for undeclared models: it raises model_backends from 3 to 5 entries.
model_metadata::ExportedModel declaring(std::vector<Backend> backends, bool fp16 = false) {
  model_metadata::ExportedModel model;
  for (auto b : backends) model.add_backends(b);
  model.mutable_torchscript_model()->set_can_use_fp16(fp16);
  return model;
}

InferenceArgsCollection requesting(std::vector<Backend> backends) {
  InferenceArgsCollection args;
  args.inference_args.backends = std::move(backends);
  return args;
}

TEST(BackendChoice, FirstRequestedBackendTheModelCanRunHere) {
  // A forced backend in the environment would override every case below.
  unsetenv("KESTO_FORCE_BACKEND");
  struct Case {
    const char* what;
    std::vector<Backend> declared;
    std::vector<Backend> requested;
    std::optional<Backend> chosen;
  };
  // The cases show that an undeclared model falls back to defaults including CPU TorchScript, that
  // the request order wins over the declaration order, and that MPS is never picked on this host.
  const Case cases[] = {
      {"no declaration: TorchScript defaults", {}, {basic_types::TORCHSCRIPT_MPS_FP32, basic_types::TORCHSCRIPT_CPU_FP32},
       basic_types::TORCHSCRIPT_CPU_FP32},
      {"CUDA model runs on the CPU", {basic_types::TORCHSCRIPT_CUDA_FP32}, {basic_types::TORCHSCRIPT_CPU_FP32},
       basic_types::TORCHSCRIPT_CPU_FP32},
      {"ONNX not declared", {basic_types::TORCHSCRIPT_CPU_FP32}, {basic_types::ONNX_CPU_FP32}, std::nullopt},
      {"request order decides", {basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32},
       {basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32}, basic_types::ONNX_CPU_FP32},
      {"MPS is never chosen", {basic_types::TORCHSCRIPT_MPS_FP32}, {basic_types::TORCHSCRIPT_MPS_FP32}, std::nullopt},
      {"empty request", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto model = declaring(c.declared);
    // first_available_backend answers nullopt exactly where choose_backend throws.
    EXPECT_EQ(first_available_backend(model, c.requested), c.chosen) << c.what;
    if (c.chosen) {
      EXPECT_EQ(choose_backend(requesting(c.requested), model), *c.chosen) << c.what;
    } else {
      CaptureLog log;
      std::string asked;
      for (auto b : c.requested) asked += (asked.empty() ? "" : ", ") + backend_name(b);
      // Names are joined with ", " inside brackets; an empty request gives "[]".
      const std::string cause = "no backend found: model " + model.name() + " runs on none of [" + asked + "]";
      try {
        choose_backend(requesting(c.requested), model);
        ADD_FAILURE() << c.what;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), cause) << c.what;
      }
      // Besides the thrown cause, the log must hold the generic lines and each requested backend's
      // name.
      EXPECT_TRUE(log.contains(cause)) << c.what;
      EXPECT_TRUE(log.contains("could not find compatible backend for backends above")) << c.what;
      EXPECT_TRUE(log.contains("no backend found")) << c.what;
      for (auto b : c.requested) EXPECT_TRUE(log.contains(backend_name(b))) << c.what;
    }
  }
  EXPECT_EQ(model_backends(declaring({})).size(), 3u);
  EXPECT_EQ(model_backends(declaring({}, true)).size(), 5u);
}

TEST(BackendChoice, ForcedBackend) {
  const auto onnx_only = declaring({basic_types::ONNX_CPU_FP32});
  // A forced backend wins even over the model's declaration: an ONNX-only model gets
  // TORCHSCRIPT_MPS_FP16.
  setenv("KESTO_FORCE_BACKEND", "TORCHSCRIPT_MPS_FP16", 1);
  EXPECT_EQ(choose_backend(requesting({basic_types::ONNX_CPU_FP32}), onnx_only), basic_types::TORCHSCRIPT_MPS_FP16);
  // This value throws nothing and leaves the normal choice, while a lowercase full name below
  // throws, so the name match is case-sensitive.
  setenv("KESTO_FORCE_BACKEND", "T", 1);
  EXPECT_EQ(choose_backend(requesting({basic_types::ONNX_CPU_FP32}), onnx_only), basic_types::ONNX_CPU_FP32);
  setenv("KESTO_FORCE_BACKEND", "torchscript_cpu_fp32", 1);
  CaptureLog log;
  EXPECT_ANY_THROW(choose_backend(requesting({basic_types::ONNX_CPU_FP32}), onnx_only));
  EXPECT_TRUE(log.contains("could not parse torchscript_cpu_fp32"));
  EXPECT_TRUE(log.contains("could not parse backend"));
  // Unset so the forced value does not leak into later tests.
  unsetenv("KESTO_FORCE_BACKEND");
}

TEST(BackendChoice, DeviceAndTypeOfEachBackend) {
  struct Row {
    int backend;
    std::optional<basic_types::Device> device;
    std::optional<basic_types::DataTypeMessage> datatype;
    std::optional<DataTypeEnum> type;
  };
  namespace bt = basic_types;
  // Backend numbers 0 to 10: 5, 8 and 9 have a device and datatype but no DataTypeEnum, and 10 is
  // outside the enum, so all three lookups throw.
  const Row rows[] = {
      {0, bt::CUDA, bt::FLOAT_32, FLOAT_32},   {1, bt::CUDA, bt::FLOAT_16, FLOAT_16},
      {2, bt::MPS, bt::FLOAT_32, FLOAT_32},    {3, bt::CUDA, bt::FLOAT_32, FLOAT_32},
      {4, bt::CUDA, bt::FLOAT_16, FLOAT_16},   {5, bt::CPU, bt::FLOAT_32, std::nullopt},
      {6, bt::MPS, bt::FLOAT_16, FLOAT_16},    {7, bt::CPU, bt::FLOAT_32, FLOAT_32},
      {8, bt::CPU, bt::FLOAT_32, std::nullopt},                {9, bt::CPU, bt::FLOAT_16, std::nullopt},
      {10, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto b = static_cast<Backend>(r.backend);
    if (r.device) {
      EXPECT_EQ(backend_to_device(b), *r.device) << r.backend;
      EXPECT_EQ(backend_to_datatype(b), *r.datatype) << r.backend;
    } else {
      EXPECT_ANY_THROW(backend_to_device(b)) << r.backend;
      EXPECT_ANY_THROW(backend_to_datatype(b)) << r.backend;
    }
    if (r.type) {
      EXPECT_EQ(backendToType(b), *r.type) << r.backend;
    } else {
      EXPECT_ANY_THROW(backendToType(b)) << r.backend;
    }
  }
  // The first argument 0 yields a TorchScript backend and 1 an ONNX one; DML has no FP16 variant,
  // so that call throws.
  EXPECT_EQ(make_backend(0, bt::MPS, bt::FLOAT_16), bt::TORCHSCRIPT_MPS_FP16);
  EXPECT_EQ(make_backend(1, bt::DML, bt::FLOAT_32), bt::ONNX_DML_FP32);
  EXPECT_ANY_THROW(make_backend(1, bt::DML, bt::FLOAT_16));
  // The test host reports the CPU as its accelerator.
  EXPECT_EQ(kesto::util::get_accelerator(), std::optional<DeviceEnum>(kesto::ml_core::CPU));
}

}  // namespace
