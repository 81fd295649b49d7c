// Runs ONNX payloads on ONNX Runtime's CPU provider. The session is built from
// the payload bytes in memory. A feed tensor that already is a row-major CPU
// tensor of the input's type is read in place; any other is copied once. The
// outputs are the runtime's own buffers, owned by the returned tensors.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "models/full/model_runner.h"

namespace Ort {
struct Session;
}

namespace kesto::ml_core {

// What a run needs to know of its session, read once at load.
struct OnnxSessionInterface;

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
  std::shared_ptr<const OnnxSessionInterface> session_interface;
};

// True once the runtime's API table is bound (when the engine library loads);
// false when the loaded runtime does not offer the API version of our headers.
bool onnxRuntimeAvailable();

}  // namespace kesto::ml_core
