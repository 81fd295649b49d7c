/*
 * Turns TorchScript payload bytes into a loaded module and runs single inferences on it. A static
 * initialiser registers this runner class for the torchscript payload kind. load_payload reads the
 * module from memory through MemoryReadAdapter64, places it on the backend's device, puts it into
 * evaluation mode and casts it to the backend's scalar type. run hands the feed to
 * libtorchInference, either directly or, when the model exposes get_counter and a callback is
 * given, on an async task that run_threaded polls. toLibtorchInputs converts the feed into the
 * library's values just before the forward call.
 */
#include "models/full/libtorch_runner.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <new>
#include <string>
#include <thread>

#include <ATen/autocast_mode.h>
#include <c10/core/GradMode.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/csrc/jit/serialization/import.h>

#include "logsink/logger.h"
#include "ml_core/full/type_mapping.h"
#include "models/backend_choice.h"
#include "models/full/backend_runtime.h"
#include "platform/mps.h"

namespace kesto::ml_core {

namespace {
using Logging::logger;

// Lets the tensor library read the module archive from the payload in memory.
class MemoryReadAdapter64 : public caffe2::serialize::ReadAdapterInterface {
 public:
  // Keeps only a pointer to the bytes, so they must stay alive while the library reads;
  // load_payload keeps its payload vector alive across torch::jit::load.
  MemoryReadAdapter64(const char* data, uint64_t size) : data(data), size_(size) {}
  size_t size() const override { return size_; }
  size_t read(uint64_t pos, void* buf, size_t n, const char*) const override {
    if (pos >= size_) return 0;
    // Reads are clamped at the end: with size 10, pos 8 and n 5, two bytes are copied and 2 is
    // returned; a pos at or past the end returns 0.
    const uint64_t count = std::min<uint64_t>(n, size_ - pos);
    std::memcpy(buf, data + pos, count);
    return count;
  }

 private:
  const char* data;
  uint64_t size_;
};

// The library's message without the backtrace it may append.
std::string first_line(const std::exception& e) {
  // A c10::Error gives its message without the backtrace; any other exception is cut at its first
  // newline, and text without a newline is kept whole because find then returns npos.
  if (const auto* error = dynamic_cast<const c10::Error*>(&e)) return error->msg();
  const std::string text = e.what();
  return text.substr(0, text.find('\n'));
}

// Runs during static initialisation, so the torchscript kind has a factory before any model asks
// runner_factory for one.
[[maybe_unused]] const bool registered = [] {
  register_runner(PayloadKind::torchscript, [](PayloadLoader loader, const model_metadata::ExportedModel& model) {
    // A copy of a freshly constructed, unloaded runner in shared ownership.
    LibtorchModelRunner fresh(std::move(loader), model);
    // The factory returns a shared copy of a runner that has not loaded anything yet; loading
    // happens later through load.
    return std::shared_ptr<IModelRunner>(std::make_shared<LibtorchModelRunner>(fresh));
  });
  return true;
}();
}  // namespace

bool LibtorchModelRunner::load_payload(std::vector<char>& payload, basic_types::Backend target) {
  // A new empty module replaces any previous one before anything can fail, so the old module is
  // released when no other holder shares it.
  module = std::make_shared<torch::jit::Module>();
  const basic_types::Device device = backend_to_device(target);
  const basic_types::DataTypeMessage type = backend_to_datatype(target);
  logger.log(2, "load model on device {} and type {}", basic_types::Device_Name(device),
             basic_types::DataTypeMessage_Name(type));
  // Checked before parsing so an unavailable Metal device is reported with its own reason rather
  // than as a parse error.
  if (device == basic_types::MPS && !platform::mps::is_available()) {
    logger.log(4, "the Metal (MPS) device is not available in this process");
    record_load_failure("the Metal (MPS) device is not available in this process");
    return false;
  }
  const c10::Device torch_device = toTorchDevice(static_cast<DeviceEnum>(device));
  const c10::ScalarType scalar_type = toTorchScalarType(static_cast<DataTypeEnum>(type));
  if (payload.empty()) {
    // The library's own message would not say so.
    logger.log(4, "{}", "the TorchScript payload is empty");
    logger.log(4, "error during model parsing");
    record_load_failure("the TorchScript payload is empty");
    return false;
  }
  try {
    auto adapter = std::make_shared<MemoryReadAdapter64>(payload.data(), payload.size());
    logger.log(1, "start parsing model...");
    // With map_to_device set in the metadata, the archive is loaded straight onto the target
    // device; otherwise it is loaded onto the CPU and moved by the next line.
    const bool map_to_device = model.has_torchscript_model() && model.torchscript_model().map_to_device();
    *module = torch::jit::load(adapter, map_to_device ? torch_device : c10::Device(c10::kCPU));
    module->to(torch_device, false);
    logger.log(1, "finished parsing model...");
  } catch (const std::bad_alloc&) {
    logger.log(4, "error during model parsing");
    record_load_failure("memory ran out while the TorchScript payload was read", true);
    return false;
  } catch (const std::exception& e) {
    logger.log(4, "{}", e.what());
    logger.log(4, "error during model parsing");
    record_load_failure("the TorchScript payload could not be read: " + first_line(e));
    return false;
  }
  try {
    module->eval();
  } catch (const std::exception& e) {
    logger.log(4, "eval failed");
    logger.log(1, "{}", e.what());
    record_load_failure("the TorchScript model could not be put into evaluation mode: " + first_line(e));
    return false;
  }
  // The scalar type cast comes last, after the module is on its device and in evaluation mode;
  // backend is recorded only when every step succeeded.
  module->to(scalar_type, false);
  backend = target;
  return true;
}

bool LibtorchModelRunner::unload() {
  if (module) module.reset();
  return true;
}

void LibtorchModelRunner::move_to_backend(basic_types::Backend target) {
  logger.log(0, "move model to {}", backend_name(target));
  // Asking for the current backend does nothing; any other target unloads and then reloads, which
  // fetches the payload through the loader again.
  if (target == backend) return;
  unload();
  load(target);
  // backend ends up as the target whether or not load returned true, and load throws
  // MessageToUserException when the loader yields nothing.
  backend = target;
}

std::optional<c10::IValue> LibtorchModelRunner::run(std::vector<KestoIValue> inputs, bool autocast,
                                                    std::shared_ptr<void> callback) {
  if (!module) {
    logger.log(4, "{}", "model not loaded");
    throw std::exception();
  }
  // The threaded path is taken only when the model defines a get_counter method and the caller
  // passed a callback; otherwise inference runs on the calling thread.
  const bool has_counter = module->find_method("get_counter").has_value();
  if (has_counter && callback) {
    std::shared_ptr<void> keep = callback;
    return run_threaded(inputs, autocast);
  }
  return libtorchInference(inputs, autocast, backend, module);
}

std::optional<c10::IValue> LibtorchModelRunner::run_threaded(std::vector<KestoIValue> inputs, bool autocast) {
  logger.log(1, "run libtorch threaded");
  // Resets the model's own counter and clears its cancel flag before the task starts, so a
  // previous run cannot leave the new one cancelled.
  module->run_method("reset_counter");
  module->run_method("set_cancel", false);
  // The task gets its own copies of the inputs and of the module pointer, so the module stays
  // alive for the task even if the runner unloads meanwhile.
  auto task = std::async(std::launch::async, libtorchInference, inputs, autocast, backend, module);
  // Polls every millisecond (1,000,000 ns) until the task finishes, calling get_counter on each
  // pass.
  while (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000));
    (void)module->run_method("get_counter").toInt();
  }
  // An empty result comes from libtorchInference catching an exception in forward, which is
  // reported here as a cancel from the model.
  std::optional<c10::IValue> result = task.get();
  if (!result) {
    logger.log(2, "got cancel from model");
    return std::nullopt;
  }
  return result;
}

std::optional<c10::IValue> libtorchInference(std::vector<KestoIValue> inputs, bool autocast,
                                             basic_types::Backend backend,
                                             std::shared_ptr<torch::jit::Module> module) {
  logger.log(1, "start inference");
  setJitOptimizations();
  // Gradients off for the call; the thread's mode comes back on every way out.
  const c10::NoGradGuard no_grad;
  logger.log(0, "move tensors to {}", backend_name(backend));
  const auto device = static_cast<DeviceEnum>(backend_to_device(backend));
  const DataTypeEnum float_type = backendToType(backend);
  // Only tensors are moved to the backend's device; FLOAT_32 and FLOAT_16 tensors are also cast to
  // the backend's float type, while other element types such as integers keep theirs.
  for (auto& input : inputs) {
    if (!input.holds_tensor()) continue;
    KestoTensor moved = toDevice(input.get_tensor(), device);
    const DataTypeEnum type = moved.get_type();
    if (type == FLOAT_32 || type == FLOAT_16) moved = toType(moved, float_type);
    input = KestoIValue(std::move(moved));
  }
  // Conversion errors are thrown outside the try block, so an unsupported feed value reaches the
  // caller as an exception instead of an empty result.
  std::vector<c10::IValue> values = toLibtorchInputs(inputs);
  try {
    // Autocast is switched on only around forward and switched off again on both the normal and
    // the throwing path before the outer handler turns the exception into an empty result.
    if (autocast) at::autocast::set_enabled(true);
    std::optional<c10::IValue> result;
    try {
      result = module->forward(std::move(values));
    } catch (...) {
      if (autocast) at::autocast::set_enabled(false);
      throw;
    }
    if (autocast) at::autocast::set_enabled(false);
    return result;
  } catch (const std::exception& e) {
    logger.log(2, "catched in inference");
    logger.log(4, "{}", e.what());
    return std::nullopt;
  }
}

std::vector<c10::IValue> toLibtorchInputs(const std::vector<KestoIValue>& inputs) {
  logger.log(0, "prepare at feed...");
  std::vector<c10::IValue> values;
  values.reserve(inputs.size());
  for (const auto& input : inputs) {
    if (input.holds_tensor()) {
      // Each tensor is cloned, so the forward pass cannot change the caller's tensor data.
      values.emplace_back(input.get_tensor().tensor.clone());
    } else if (input.holds_string()) {
      values.emplace_back(input.get_string());
    } else if (input.holds_double()) {
      values.emplace_back(input.get_double());
    } else if (input.holds_int()) {
      // Integers are widened to int64_t, the library's integer width; an int pair becomes a
      // two-element tuple of int64_t.
      values.emplace_back(static_cast<int64_t>(input.get_int()));
    } else if (input.holds_int_list()) {
      values.emplace_back(c10::List<int64_t>(input.get_int_list()));
    } else if (input.holds_bool()) {
      values.emplace_back(input.get_bool());
    } else if (input.holds_int_pair()) {
      const auto [first, second] = input.get_int_pair();
      values.emplace_back(c10::ivalue::Tuple::create(static_cast<int64_t>(first), static_cast<int64_t>(second)));
    } else if (input.holds_none()) {
      // A default-constructed value is the library's None.
      values.emplace_back();
    } else {
      // Any other kind of value is logged by its type name and rejected with a bare
      // std::exception.
      logger.log(4, "cannot put {} into i value", input.value_type_name());
      logger.log(4, "{}", "abort");
      throw std::exception();
    }
  }
  return values;
}

}  // namespace kesto::ml_core
