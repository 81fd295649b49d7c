/*
 * Picks and describes the backend a model runs on. choose_backend first takes a backend name from
 * the environment, then walks the caller's list through first_available_backend, which asks
 * backend_usable, which joins the model's declared set (model_backends) with what this build runs
 * (available_backends). The switches map a chosen backend to its device and element type, and
 * make_backend goes the other way. Every refusal goes through fail, a level-4 log line followed by
 * EngineError.
 */
#include "models/backend_choice.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "logsink/logger.h"
#include "ml_core/progress.h"

namespace kesto::ml_core {

namespace {
using Logging::logger;
using basic_types::Backend;

[[noreturn]] void fail(const std::string& text) {
  logger.log(4, "{}", text);
  throw EngineError(text);
}

bool in_enumeration(Backend backend) { return basic_types::Backend_IsValid(static_cast<int>(backend)); }
}  // namespace

// Backend_Name is only asked for numbers inside the enumeration; any other value gets the static
// empty string, so the returned reference stays valid.
const std::string& backend_name(Backend backend) {
  static const std::string empty;
  if (!in_enumeration(backend)) return empty;
  return basic_types::Backend_Name(backend);
}

std::set<Backend> available_backends() { return {basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32}; }

// Declared backends come from the model's repeated field as plain ints, cast without a range
// check; duplicates collapse in the set. Only a model that declares none gets the TorchScript
// defaults. Example: none declared and can_use_fp16 true gives five backends, CUDA, MPS and CPU at
// FP32 plus CUDA and MPS at FP16.
std::set<Backend> model_backends(const model_metadata::ExportedModel& model) {
  std::set<Backend> backends;
  for (int value : model.backends()) backends.insert(static_cast<Backend>(value));
  if (!backends.empty()) return backends;
  backends = {basic_types::TORCHSCRIPT_CUDA_FP32, basic_types::TORCHSCRIPT_MPS_FP32,
              basic_types::TORCHSCRIPT_CPU_FP32};
  if (model.torchscript_model().can_use_fp16()) {
    backends.insert(basic_types::TORCHSCRIPT_CUDA_FP16);
    backends.insert(basic_types::TORCHSCRIPT_MPS_FP16);
  }
  return backends;
}

bool declares_torchscript_cuda_fp32(const model_metadata::ExportedModel& model) {
  return model_backends(model).count(basic_types::TORCHSCRIPT_CUDA_FP32) > 0;
}

bool backend_usable(const model_metadata::ExportedModel& model, Backend backend) {
  const auto declared = model_backends(model);
  // A model made for CUDA runs on the CPU here.
  if (backend == basic_types::TORCHSCRIPT_CPU_FP32 && declared.count(basic_types::TORCHSCRIPT_CUDA_FP32)) return true;
  // Otherwise the model must declare the backend and this build must run it: a declared
  // ONNX_CUDA_FP32 is still refused, as available_backends holds only the two CPU backends.
  return declared.count(backend) > 0 && available_backends().count(backend) > 0;
}

std::optional<Backend> first_available_backend(const model_metadata::ExportedModel& model,
                                               const std::vector<Backend>& requested) {
  // The caller's order is the priority. Example: [TORCHSCRIPT_CUDA_FP32, ONNX_CPU_FP32] for a
  // model declaring both skips the CUDA entry, which is not available, and returns ONNX_CPU_FP32.
  for (Backend backend : requested) {
    if (backend_usable(model, backend)) return backend;
  }
  return std::nullopt;
}

Backend choose_backend(const InferenceArgsCollection& args, const model_metadata::ExportedModel& model) {
  const char* forced = std::getenv(kForceBackendVariable);
  // A forced name shorter than two characters, empty included, is ignored and the normal choice
  // runs. A longer one must parse as a Backend name or the call throws, and a parsed one is
  // returned without checking the model or the build.
  if (forced && std::string(forced).size() >= 2) {
    Backend backend;
    if (basic_types::Backend_Parse(forced, &backend)) return backend;
    logger.log(4, "could not parse {}", forced);
    fail("could not parse backend");
  }
  if (auto backend = first_available_backend(model, args.inference_args.backends)) return *backend;
  // Nothing usable: each requested backend is logged on its own line and joined with commas into
  // the exception text; a number outside the enumeration adds an empty name.
  std::string asked;
  for (Backend backend : args.inference_args.backends) {
    logger.log(4, "{}", backend_name(backend));
    asked += (asked.empty() ? "" : ", ") + backend_name(backend);
  }
  logger.log(4, "could not find compatible backend for backends above");
  logger.log(4, "{}", "no backend found");
  fail("no backend found: model " + model.name() + " runs on none of [" + asked + "]");
}

basic_types::Device backend_to_device(Backend backend) {
  switch (backend) {
    case basic_types::TORCHSCRIPT_CUDA_FP32:
    case basic_types::TORCHSCRIPT_CUDA_FP16:
    case basic_types::ONNX_CUDA_FP32:
    case basic_types::ONNX_CUDA_FP16:
      return basic_types::CUDA;
    case basic_types::TORCHSCRIPT_MPS_FP32:
    case basic_types::TORCHSCRIPT_MPS_FP16:
      return basic_types::MPS;
    case basic_types::ONNX_CPU_FP32:
    case basic_types::TORCHSCRIPT_CPU_FP32:
    case basic_types::ONNX_DML_FP32:
    case basic_types::ONNX_DML_FP16:
      return basic_types::CPU;
    // Any backend not listed, numbers outside the enumeration included, throws; fail never
    // returns, so no return follows the switch.
    default:
      fail("can not convert backend to device");
  }
}

basic_types::DataTypeMessage backend_to_datatype(Backend backend) {
  switch (backend) {
    case basic_types::TORCHSCRIPT_CUDA_FP16:
    case basic_types::ONNX_CUDA_FP16:
    case basic_types::TORCHSCRIPT_MPS_FP16:
    case basic_types::ONNX_DML_FP16:
      return basic_types::FLOAT_16;
    case basic_types::TORCHSCRIPT_CUDA_FP32:
    case basic_types::TORCHSCRIPT_MPS_FP32:
    case basic_types::ONNX_CUDA_FP32:
    case basic_types::ONNX_CPU_FP32:
    case basic_types::TORCHSCRIPT_CPU_FP32:
    case basic_types::ONNX_DML_FP32:
      return basic_types::FLOAT_32;
    default:
      fail("can not convert backend to datatype");
  }
}

DataTypeEnum backendToType(Backend backend) {
  switch (backend) {
    case basic_types::TORCHSCRIPT_CUDA_FP32:
    case basic_types::TORCHSCRIPT_MPS_FP32:
    case basic_types::ONNX_CUDA_FP32:
    case basic_types::TORCHSCRIPT_CPU_FP32:
      return FLOAT_32;
    case basic_types::TORCHSCRIPT_CUDA_FP16:
    case basic_types::ONNX_CUDA_FP16:
    case basic_types::TORCHSCRIPT_MPS_FP16:
      return FLOAT_16;
    default:
      fail("can not convert backend to type");
  }
}

// Only the listed device and type pairs build a backend. Example: make_backend(1, MPS, FLOAT_32)
// matches no ONNX pair and throws, as does any kind other than 0 or 1.
Backend make_backend(int kind, basic_types::Device device, basic_types::DataTypeMessage type) {
  const bool fp32 = type == basic_types::FLOAT_32;
  const bool fp16 = type == basic_types::FLOAT_16;
  if (kind == 0) {
    if (device == basic_types::CUDA && fp32) return basic_types::TORCHSCRIPT_CUDA_FP32;
    if (device == basic_types::CUDA && fp16) return basic_types::TORCHSCRIPT_CUDA_FP16;
    if (device == basic_types::MPS && fp32) return basic_types::TORCHSCRIPT_MPS_FP32;
    if (device == basic_types::MPS && fp16) return basic_types::TORCHSCRIPT_MPS_FP16;
    if (device == basic_types::CPU && fp32) return basic_types::TORCHSCRIPT_CPU_FP32;
  } else if (kind == 1) {
    if (device == basic_types::CUDA && fp32) return basic_types::ONNX_CUDA_FP32;
    if (device == basic_types::CUDA && fp16) return basic_types::ONNX_CUDA_FP16;
    if (device == basic_types::CPU && fp32) return basic_types::ONNX_CPU_FP32;
    if (device == basic_types::DML && fp32) return basic_types::ONNX_DML_FP32;
  }
  fail("can not construct backend");
}

std::vector<std::shared_ptr<model_metadata::InputMessage>> share_input_message(
    const model_metadata::ExportedModel& model) {
  std::vector<std::shared_ptr<model_metadata::InputMessage>> inputs;
  for (const auto& input : model.inputs()) inputs.push_back(std::make_shared<model_metadata::InputMessage>(input));
  return inputs;
}

std::vector<std::shared_ptr<model_metadata::OutputMessage>> share_output_message(
    const model_metadata::ExportedModel& model) {
  std::vector<std::shared_ptr<model_metadata::OutputMessage>> outputs;
  for (const auto& output : model.outputs()) {
    outputs.push_back(std::make_shared<model_metadata::OutputMessage>(output));
  }
  return outputs;
}

std::optional<DeviceEnum> cpu_fallback_requested() {
  // Only the presence of the variable counts: any value, even an empty one, asks for the CPU.
  if (std::getenv(kCpuFallbackVariable)) return CPU;
  return std::nullopt;
}

}  // namespace kesto::ml_core

namespace kesto::util {
std::optional<ml_core::DeviceEnum> get_accelerator() { return ml_core::CPU; }
}  // namespace kesto::util
