// Runs ONNX payloads on ONNX Runtime's CPU provider. The session is built from
// the payload bytes in memory; feed tensors are copied once to the CPU and read
// in place by the session, outputs are copied once out of it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "models/full/model_runner.h"

namespace Ort {
struct Session;
}

namespace kesto::ml_core {

class ONNXModelRunner : public IModelRunner {
 public:
  using IModelRunner::IModelRunner;
  ONNXModelRunner(const ONNXModelRunner&) = default;

  bool load_payload(std::vector<char>& payload, basic_types::Backend backend) override;
  bool unload() override;
  void move_to_backend(basic_types::Backend backend) override;
  std::optional<c10::IValue> run(std::vector<KestoIValue> inputs, bool autocast,
                                 std::shared_ptr<void> callback) override;
  bool is_loaded() const override { return session != nullptr; }

  const std::shared_ptr<Ort::Session>& get_session() const { return session; }

 private:
  std::shared_ptr<Ort::Session> session;
};

// True once the runtime's API table is bound (when the engine library loads);
// false when the loaded runtime does not offer the API version of our headers.
bool onnxRuntimeAvailable();

}  // namespace kesto::ml_core
