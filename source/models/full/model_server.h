// The process's models and the one operation that runs them for the
// inference node: answer from the result cache when the call's hash is there,
// otherwise run the model in the mode asked for, retry once after freeing
// every model, and cache the outputs. The first world object creates the
// server, the last one tears it down; users reach it through the holder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/inference_args.h"
#include "ml_core/kesto_hash.h"
#include "ml_core/raw_memory.h"
#include "models/full/kesto_model.h"

namespace kesto::workload_management {

// Shown to the end user when a model run failed twice.
extern const char* const kModelRunFailed;
// What a holder without server answers.
extern const char* const kNoWorld;

class ModelServerImpl {
 public:
  // The key the model is registered under: its name and the digest of the
  // file it came from. A key that is present keeps the present model.
  std::optional<std::string> register_model(std::optional<std::shared_ptr<ml_core::KestoModel>> model);
  std::shared_ptr<ml_core::KestoModel> find_model(const std::string& key);
  std::optional<std::string> load_model_file(const std::string& file_name, const std::string& folder);
  std::optional<std::string> load_model_bytes(std::vector<char> bytes, std::string folder);
  // As above with the digest of the bytes already computed
  // (ml_core::model_digest).
  std::optional<std::string> load_model_bytes(std::vector<char> bytes, std::string folder,
                                              const ml_core::KestoHash& digest);
  void unregister_model(const std::string& key);
  void clear();
  void unload_models();
  void unload_all();

  std::vector<ml_core::KestoIValue> run_mode(std::shared_ptr<ml_core::KestoModel> model,
                                             std::vector<ml_core::KestoIValue> inputs,
                                             const ml_core::InferenceArgsCollection& args);
  // One value per declared model output. `method` has no influence.
  std::vector<ml_core::KestoIValue> run(const std::string& key, std::vector<ml_core::KestoIValue> inputs,
                                        const ml_core::InferenceArgsCollection& args, const std::string& method,
                                        const ml_core::KestoHash& hash, bool store_result);

  std::size_t model_count();

 private:
  std::map<std::string, std::shared_ptr<ml_core::KestoModel>> models;
};

// The process-wide holder.
class ModelServer {
 public:
  ModelServer() = default;
  // A server still held here means a world object outlived the library's
  // statics: logged at error level, then released quietly.
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  void create();
  void tear_down();
  // Each of these throws std::runtime_error(kNoWorld) without a server.
  ModelServerImpl* get();
  void unregister_model(const std::string& key);
  void unload_all();
  void unload_models();
  bool has_server();

  // Held for the whole of a run; registry changes take it too. Lock order:
  // the evaluator's run mutex, this one, then the result cache's or a
  // model's.
  std::recursive_mutex& mutex() { return server_mutex; }

 private:
  std::shared_ptr<ModelServerImpl> server;
  std::recursive_mutex server_mutex;
};

ModelServer& get_model_server();

// Holds the holder alive: the first lifetime object builds it in place, the
// last destroys it. Every source file that includes this header holds one
// for its static life and every world object holds one, so the holder exists
// before any static initialiser uses it and outlives every world object,
// wherever the host keeps it.
struct ModelServerLifetime {
  ModelServerLifetime();
  ~ModelServerLifetime();
  ModelServerLifetime(const ModelServerLifetime&) = delete;
  ModelServerLifetime& operator=(const ModelServerLifetime&) = delete;
};
static const ModelServerLifetime model_server_lifetime;

// A model run of one inference mode (0 plain, 1 multi-sampled, 2 sliced).
// Mode 0 is built in; each further mode registers its pass with one line.
using InferenceModeRun = std::function<std::vector<ml_core::KestoIValue>(
    ml_core::KestoModel& model, std::vector<ml_core::KestoIValue> inputs, const ml_core::InferenceArgsCollection& args)>;
InferenceModeRun register_inference_mode(int mode, InferenceModeRun run);

}  // namespace kesto::workload_management

namespace kesto::ml_core {
// The digest that tells model files apart: the content hash of the bytes.
KestoHash model_digest(const std::vector<char>& bytes);
// The registry key of a model: its name, its payload folder and its digest.
std::string model_registry_key(const std::string& name, const std::string& folder, const KestoHash& digest);
}  // namespace kesto::ml_core

namespace kesto::util {
// Unloads every registered model; registry and result cache stay.
void unloadModels();
// A tensor holding a copy of the memory, with its sizes and tags.
std::shared_ptr<ml_core::KestoTensor> tensor_from_raw_memory(std::shared_ptr<RawMemoryObject> memory);
// The last component of a path, cut before its first line break.
std::string short_path_name(const std::string& path);
}  // namespace kesto::util
