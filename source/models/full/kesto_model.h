// One model known to the process: its description, the folder a payload file
// beside it is looked up in, and once loaded for a backend the runner that
// executes it. Models load lazily, on the first forward pass.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/inference_args.h"
#include "models/full/model_runner.h"

namespace kesto::ml_core {

class KestoModel {
 public:
  KestoModel() = default;
  KestoModel(model_metadata::ExportedModel model, std::string directory)
      : model(std::move(model)), directory(std::move(directory)) {}
  // Copies the description and folder; the copy has its own mutex and no
  // runner, so it starts unloaded and loads on its first pass.
  KestoModel(const KestoModel& other);
  KestoModel& operator=(const KestoModel&) = delete;
  ~KestoModel();

  // Makes the model loaded for `backend` (a no-op when it is); throws.
  void loadModel(basic_types::Backend backend);
  void unload();
  void reload();
  void move_to_backend(basic_types::Backend backend);

  std::string get_name() const { return model.name(); }
  void set_name(const std::string& name) { model.set_name(name); }
  // The model server's key for this model; the name when none was given.
  std::string get_registry_key() const { return registry_key.empty() ? model.name() : registry_key; }
  void set_registry_key(std::string key) { registry_key = std::move(key); }
  const model_metadata::ExportedModel& get_model() const { return model; }
  const std::string& get_directory() const { return directory; }
  std::optional<basic_types::Backend> get_current_backend() const { return current_backend; }
  const std::shared_ptr<IModelRunner>& get_runner() const { return runner; }

  // The model's feed: tensors converted to the declared type, value range,
  // order and colour format and checked against the declared sizes; text
  // through the encoders; numbers unchanged.
  std::vector<KestoIValue> prepare_model_feed(std::vector<KestoIValue> inputs, bool plot) const;
  static KestoTensor convert_input_tensor(KestoTensor tensor, const model_metadata::ElementOptionsMessage& content);
  static bool check_input_sizes(
      const KestoTensor& tensor,
      const google::protobuf::RepeatedPtrField<basic_types::ModelInputDimensionDescriptorMessage>& descriptors);

  // One plain forward pass: backend choice, load, feed, run, output mapping.
  std::vector<KestoIValue> model_forward(std::vector<KestoIValue> inputs, const InferenceArgsCollection& args);

  // The model over S shifted (and alternately mirrored) copies of each tensor
  // input, outputs shifted back and averaged. Mode 1 of the model server.
  std::vector<KestoIValue> run_multisampled_forward(std::vector<KestoIValue> inputs,
                                                    const InferenceArgsCollection& args,
                                                    const MultisampleInferenceArgs& multi);
  // The model over horizontal bands of each tensor input, the overlap rows
  // cut from the outputs and the rest joined. Mode 2 of the model server.
  std::vector<KestoIValue> run_sliced_forward(std::vector<KestoIValue> inputs, const InferenceArgsCollection& args,
                                              const SlicedInferenceArgs& sliced);

  // The payload bytes, unscrambled; nothing when they cannot be had.
  std::optional<std::vector<char>> load_torchscript_payload() const;
  std::optional<std::vector<char>> load_onnx_payload() const;

 private:
  void load_runner(basic_types::Backend backend);
  // Throws the runner's reason: DataError unless memory ran out.
  [[noreturn]] void throw_load_failure() const;
  std::optional<std::vector<char>> load_payload(const model_metadata::ModelPayloadMessage& payload,
                                                const std::string& key) const;

  std::shared_ptr<IModelRunner> runner;
  std::optional<basic_types::Backend> current_backend;
  model_metadata::ExportedModel model;
  std::string directory;
  std::string registry_key;
  mutable std::recursive_mutex mutex;
};

// Reads the description file `folder`/`file_name`; the model's folder is
// `folder`.
std::optional<std::shared_ptr<KestoModel>> load_model_from_file(const std::string& file_name,
                                                                const std::string& folder);
// From the bytes of a model description file; empty when they do not read.
std::optional<std::shared_ptr<KestoModel>> load_model_from_bytes(std::vector<char> bytes, std::string folder);

}  // namespace kesto::ml_core
