#include "models/full/onnx_runner.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

// The API table is bound once, when this library loads, instead of by a
// static initialiser inside the header.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include "logsink/logger.h"
#include "models/backend_choice.h"

namespace kesto::ml_core {

struct OnnxSessionInterface {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<const char*> input_pointers;
  std::vector<const char*> output_pointers;
  // Empty for an input that is no tensor; a run reads it from the session
  // then, which fails as the runtime decides.
  std::vector<std::optional<ONNXTensorElementDataType>> input_types;
};

namespace {
using Logging::logger;

const bool api_bound = [] {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (api) Ort::InitApi(api);
  return api != nullptr;
}();

// One environment for every session of the process, made on the first load.
// It is never destroyed: sessions owned by static holders may outlive any
// static of ours, and the runtime must see its environment until they go.
std::mutex env_mutex;
Ort::Env* env = nullptr;

Ort::Env& environment() {
  std::lock_guard<std::mutex> lock(env_mutex);
  if (!env) env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "ONNXInference");
  return *env;
}

struct ElementKind {
  c10::ScalarType scalar;
  std::size_t bytes;
};

std::optional<ElementKind> element_kind(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return ElementKind{at::kFloat, 4};
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return ElementKind{at::kHalf, 2};
    default:
      return std::nullopt;
  }
}

std::vector<std::string> names_of(std::size_t count, const std::function<Ort::AllocatedStringPtr(std::size_t)>& name) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.emplace_back(name(i).get());
  return names;
}

std::vector<const char*> pointers_of(const std::vector<std::string>& names) {
  std::vector<const char*> pointers;
  pointers.reserve(names.size());
  for (const auto& n : names) pointers.push_back(n.c_str());
  return pointers;
}

// The runtime's intra-op pool follows the tensor library's thread count, so
// a host sets one figure for both kinds of model, and its threads sleep when
// a run is over instead of spinning: spinning workers of one library steal the
// cores the other one is about to use.
void set_thread_options(Ort::SessionOptions& options) {
  options.SetIntraOpNumThreads(at::get_num_threads());
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
}

// Whether `data` lies in one of the fed buffers: the runtime may hand a fed
// value back as an output, and that memory is the caller's, not the output's.
bool inside_feed(const void* data, const std::vector<at::Tensor>& feeds) {
  const auto* p = static_cast<const char*>(data);
  for (const at::Tensor& t : feeds) {
    const auto* begin = static_cast<const char*>(t.data_ptr());
    if (p >= begin && p < begin + t.nbytes()) return true;
  }
  return false;
}

[[maybe_unused]] const bool registered = [] {
  register_runner(PayloadKind::onnx, [](PayloadLoader loader, const model_metadata::ExportedModel& model) {
    ONNXModelRunner fresh(std::move(loader), model);
    return std::shared_ptr<IModelRunner>(std::make_shared<ONNXModelRunner>(fresh));
  });
  return true;
}();
}  // namespace

bool onnxRuntimeAvailable() { return api_bound; }

bool ONNXModelRunner::load_payload(std::vector<char>& payload, basic_types::Backend target) {
  if (!api_bound) {
    logger.log(4, "the ONNX Runtime library does not offer API version {}", ORT_API_VERSION);
    record_load_failure("the ONNX Runtime library does not offer API version " + std::to_string(ORT_API_VERSION));
    return false;
  }
  Ort::SessionOptions options;
  set_thread_options(options);
  if (target == basic_types::ONNX_DML_FP32 || target == basic_types::ONNX_DML_FP16) {
    logger.log(4, "cannot load onto DML backend");
    record_load_failure("cannot load onto DML backend");
    return false;
  }
  try {
    Ort::Env& e = environment();
    auto fresh = std::make_shared<Ort::Session>(e, payload.data(), payload.size(), options);
    // Names and input types are read once here, not on every run.
    auto known = std::make_shared<OnnxSessionInterface>();
    Ort::AllocatorWithDefaultOptions allocator;
    known->input_names =
        names_of(fresh->GetInputCount(), [&](std::size_t i) { return fresh->GetInputNameAllocated(i, allocator); });
    known->output_names =
        names_of(fresh->GetOutputCount(), [&](std::size_t i) { return fresh->GetOutputNameAllocated(i, allocator); });
    known->input_pointers = pointers_of(known->input_names);
    known->output_pointers = pointers_of(known->output_names);
    for (std::size_t i = 0; i < known->input_names.size(); ++i) {
      const Ort::TypeInfo info = fresh->GetInputTypeInfo(i);
      known->input_types.push_back(info.GetONNXType() == ONNX_TYPE_TENSOR
                                       ? std::optional(info.GetTensorTypeAndShapeInfo().GetElementType())
                                       : std::nullopt);
    }
    session = std::move(fresh);
    session_interface = std::move(known);
  } catch (const std::bad_alloc&) {
    logger.log(4, "{}", "memory ran out while the ONNX payload was read");
    record_load_failure("memory ran out while the ONNX payload was read", true);
    return false;
  } catch (const std::exception& ex) {
    logger.log(4, "catched {}", ex.what());
    record_load_failure(std::string("the ONNX payload could not be read: ") + ex.what());
    return false;
  }
  backend = basic_types::ONNX_CPU_FP32;
  return true;
}

bool ONNXModelRunner::unload() {
  session.reset();
  session_interface.reset();
  return true;
}

void ONNXModelRunner::move_to_backend(basic_types::Backend target) {
  logger.log(0, "move model to {}", backend_name(target));
  // Every backend runs on the CPU provider: a loaded session already serves
  // the same backend, and reloading it could only lose it.
  if (target == backend && session) return;
  unload();
  load(target);
  backend = target;
}

std::optional<c10::IValue> ONNXModelRunner::run(std::vector<KestoIValue> inputs, bool /*autocast*/,
                                                std::shared_ptr<void> /*callback*/) {
  if (!session) {
    logger.log(4, "{}", "model not loaded");
    throw std::exception();
  }
  const OnnxSessionInterface& known = *session_interface;
  logger.log(0, "move tensors to {}", backend_name(backend));

  // The session reads exactly its own input count from the feed.
  if (inputs.size() != known.input_names.size()) {
    logger.log(4, "onnx feed has {} values, the session takes {}", inputs.size(), known.input_names.size());
    return std::nullopt;
  }

  // The session values point into these tensors until the call is over.
  std::vector<at::Tensor> feeds;
  feeds.reserve(inputs.size());
  std::vector<Ort::Value> values;
  values.reserve(inputs.size());
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const KestoIValue& input = inputs[i];
    if (!input.holds_tensor()) {
      logger.log(4, "cannot put {} into onnx input", input.index());
      return std::nullopt;
    }
    // Copied only when it is not yet a row-major CPU tensor: a permuted view
    // would hand the runtime its memory in the wrong element order. The
    // element type is never converted; a mismatch fails the typed access.
    const at::Tensor feed = input.get_tensor().tensor.to(at::kCPU).contiguous();
    const ONNXTensorElementDataType declared =
        known.input_types[i] ? *known.input_types[i]
                             : session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType();
    const std::vector<int64_t> shape(feed.sizes().begin(), feed.sizes().end());
    const std::size_t count = static_cast<std::size_t>(feed.numel());
    if (declared == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      values.push_back(Ort::Value::CreateTensor(memory, static_cast<void*>(feed.data_ptr<float>()), count * 4,
                                                shape.data(), shape.size(), declared));
    } else if (declared == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
      values.push_back(Ort::Value::CreateTensor(memory, static_cast<void*>(feed.data_ptr<at::Half>()), count * 2,
                                                shape.data(), shape.size(), declared));
    } else {
      logger.log(4, "onnx data type error");
      return std::nullopt;
    }
    feeds.push_back(feed);
  }

  std::vector<Ort::Value> outputs;
  try {
    outputs = session->Run(Ort::RunOptions{nullptr}, known.input_pointers.data(), values.data(),
                           known.input_pointers.size(), known.output_pointers.data(), known.output_pointers.size());
  } catch (const std::exception& e) {
    logger.log(4, "{}", e.what());
    return std::nullopt;
  }

  c10::List<at::Tensor> results;
  results.reserve(outputs.size());
  for (Ort::Value& output : outputs) {
    const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
    const auto kind = element_kind(info.GetElementType());
    if (!kind) {
      logger.log(4, "onnx data type error");
      return std::nullopt;
    }
    const std::vector<int64_t> shape = info.GetShape();
    void* data = output.GetTensorMutableRawData();
    const at::TensorOptions type = at::TensorOptions().dtype(kind->scalar);
    if (inside_feed(data, feeds)) {
      results.push_back(at::from_blob(data, shape, type).clone());
      continue;
    }
    // The tensor takes over the runtime's buffer: the value that owns it is
    // released when the tensor's storage goes.
    auto owner = std::make_unique<Ort::Value>(std::move(output));
    Ort::Value* held = owner.get();
    results.push_back(at::from_blob(data, shape, [held](void*) { delete held; }, type));
    owner.release();
  }
  return c10::IValue(std::move(results));
}

}  // namespace kesto::ml_core
