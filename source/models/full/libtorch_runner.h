// Runs TorchScript payloads on the tensor library: the module is read
// straight from the payload bytes in memory and run on the caller's thread,
// or, for a model that offers "get_counter" and a caller that passes a
// callback, on a task that the caller polls every millisecond.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <torch/csrc/jit/api/module.h>

#include "models/full/model_runner.h"

namespace kesto::ml_core {

class LibtorchModelRunner : public IModelRunner {
 public:
  using IModelRunner::IModelRunner;
  LibtorchModelRunner(const LibtorchModelRunner&) = default;

  bool load_payload(std::vector<char>& payload, basic_types::Backend backend) override;
  bool unload() override;
  void move_to_backend(basic_types::Backend backend) override;
  std::optional<c10::IValue> run(std::vector<KestoIValue> inputs, bool autocast,
                                 std::shared_ptr<void> callback) override;

  bool is_loaded() const override { return module != nullptr; }

  std::optional<c10::IValue> run_threaded(std::vector<KestoIValue> inputs, bool autocast);
  const std::shared_ptr<torch::jit::Module>& get_module() const { return module; }

 private:
  // Shared with the task of the threaded path, so an unload during a run
  // leaves the running module alive.
  std::shared_ptr<torch::jit::Module> module;
};

// One forward pass with gradient recording off; empty when the module's
// forward method threw (logged).
std::optional<c10::IValue> libtorchInference(std::vector<KestoIValue> inputs, bool autocast,
                                             basic_types::Backend backend,
                                             std::shared_ptr<torch::jit::Module> module);

// Feed values as values of the tensor library; tensors are deep copies.
// Devices, tensor lists and tokenizer texts are refused.
std::vector<c10::IValue> toLibtorchInputs(const std::vector<KestoIValue>& inputs);

}  // namespace kesto::ml_core
