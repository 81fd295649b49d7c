// The interface every backend runner implements. A model object owns one
// runner, builds it from its payload loader and description, loads it for the
// chosen backend and runs the model through it; nothing above this interface
// touches a TorchScript module or an ONNX session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/ivalue.h>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "ml_core/full/kesto_ivalue.h"

namespace kesto::ml_core {

// Yields the payload bytes, or nothing when the payload cannot be found.
using PayloadLoader = std::function<std::optional<std::vector<char>>()>;

// Runners are made through std::make_shared of their concrete class and only
// released through that pointer (see the runner registry below).
class IModelRunner {
 public:
  IModelRunner(PayloadLoader payload_loader, const model_metadata::ExportedModel& model)
      : payload_loader(std::move(payload_loader)), model(model) {}

  // Fetches the payload and hands it to load_payload. A loader that yields
  // nothing throws MessageToUserException (kPayloadNotFound).
  bool load(basic_types::Backend backend);

  // Builds the backend object from the bytes; false (after logging why) when
  // the backend library refuses them.
  virtual bool load_payload(std::vector<char>& payload, basic_types::Backend backend) = 0;
  // Drops the backend object; always true.
  virtual bool unload() = 0;
  virtual void move_to_backend(basic_types::Backend backend) = 0;
  // One inference on the prepared feed. Empty when the backend library
  // failed (it has been logged); failures outside the backend call throw.
  // Only the callback's presence matters.
  virtual std::optional<c10::IValue> run(std::vector<KestoIValue> inputs, bool autocast,
                                         std::shared_ptr<void> callback) = 0;
  // Whether a backend object is held, so a failed reload is not taken for a
  // loaded model.
  virtual bool is_loaded() const { return true; }

  basic_types::Backend get_backend() const { return backend; }

  // Why the last load failed (empty when the runner gave no reason), and
  // whether memory ran out then.
  const std::string& load_failure() const { return load_failure_text; }
  bool load_failure_is_memory() const { return load_failure_memory; }

 protected:
  ~IModelRunner() = default;
  IModelRunner(const IModelRunner&) = default;

  // Called by load_payload before it answers false.
  void record_load_failure(std::string why, bool memory = false) {
    load_failure_text = std::move(why);
    load_failure_memory = memory;
  }

  basic_types::Backend backend = basic_types::TORCHSCRIPT_CUDA_FP32;
  PayloadLoader payload_loader;
  model_metadata::ExportedModel model;

 private:
  std::string load_failure_text;
  bool load_failure_memory = false;
};

extern const char* const kPayloadNotFound;

// The runner classes by payload kind. Each runner source registers its class
// with one line; a kind without a registered class cannot be loaded.
enum class PayloadKind { torchscript, onnx };
using RunnerFactory =
    std::function<std::shared_ptr<IModelRunner>(PayloadLoader loader, const model_metadata::ExportedModel& model)>;

// Replaces the factory of `kind`; returns the one it replaces (tests put it
// back).
RunnerFactory register_runner(PayloadKind kind, RunnerFactory factory);
// Empty when no class is registered for the kind.
RunnerFactory runner_factory(PayloadKind kind);

}  // namespace kesto::ml_core
