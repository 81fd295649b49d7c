// Which backend runs a model: the first backend of the caller's list that the
// model declares and this build can run, unless KESTO_FORCE_BACKEND names
// one. Also the backend's device and element type. Shared by both builds: the
// inference node's description rule needs the choice and the device.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "ml_core/inference_args.h"
#include "ml_core/tags.h"

namespace kesto::ml_core {

// The environment variable that names a backend to use for every model run.
constexpr const char* kForceBackendVariable = "KESTO_FORCE_BACKEND";
// Read by cpu_fallback_requested only.
constexpr const char* kCpuFallbackVariable = "KESTO_CPU_FALLBACK";

// The backend of one forward pass. Throws after "could not parse backend"
// when the forced name is no backend, after "no backend found" when no
// requested backend suits the model.
basic_types::Backend choose_backend(const InferenceArgsCollection& args, const model_metadata::ExportedModel& model);

std::optional<basic_types::Backend> first_available_backend(const model_metadata::ExportedModel& model,
                                                            const std::vector<basic_types::Backend>& requested);
bool backend_usable(const model_metadata::ExportedModel& model, basic_types::Backend backend);
// The model's declared backends; without any, the TorchScript defaults.
std::set<basic_types::Backend> model_backends(const model_metadata::ExportedModel& model);
// What this build can run: ONNX_CPU_FP32 and TORCHSCRIPT_CPU_FP32.
std::set<basic_types::Backend> available_backends();
bool declares_torchscript_cuda_fp32(const model_metadata::ExportedModel& model);

// Each throws after a level-4 line for a value it has no entry for.
basic_types::Device backend_to_device(basic_types::Backend backend);
basic_types::DataTypeMessage backend_to_datatype(basic_types::Backend backend);
DataTypeEnum backendToType(basic_types::Backend backend);
// kind 0 TorchScript, 1 ONNX.
basic_types::Backend make_backend(int kind, basic_types::Device device, basic_types::DataTypeMessage type);

// The schema name of a backend ("TORCHSCRIPT_CPU_FP32"), empty outside the
// enumeration.
const std::string& backend_name(basic_types::Backend backend);

std::vector<std::shared_ptr<model_metadata::InputMessage>> share_input_message(
    const model_metadata::ExportedModel& model);
std::vector<std::shared_ptr<model_metadata::OutputMessage>> share_output_message(
    const model_metadata::ExportedModel& model);

std::optional<DeviceEnum> cpu_fallback_requested();

}  // namespace kesto::ml_core

namespace kesto::util {
// Always the CPU in this build.
std::optional<ml_core::DeviceEnum> get_accelerator();
}  // namespace kesto::util
