/*
 * Manages the process-wide model server: a holder constructed in static storage by counted
 * lifetimes, a server object created and torn down through it, and a registry of loaded models
 * keyed by name, digest and folder. Models are added from files or bytes, registered once per key,
 * and run through inference modes looked up in a registry where mode 0 calls the model's forward.
 * run consults the result cache by hash first, computes on a miss, retries once after unloading
 * everything when a general failure occurs, and stores the outputs when asked. Every registry
 * access takes the server's recursive mutex.
 */
#include "models/full/model_server.h"

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "logsink/logger.h"
#include "ml_core/progress.h"
#include "models/full/result_cache.h"
#include "models/model_files.h"
#include "platform/mps.h"

namespace kesto::workload_management {

const char* const kModelRunFailed =
    "Running of the ai model failed. This is probably due to insufficient amount of RAM or VRAM.";
const char* const kNoWorld = "Please add KestoWorld at the beginning of main function.";

namespace {
using Logging::logger;
using Lock = std::lock_guard<std::recursive_mutex>;

// Logs the text and raises it as an EngineError; never returns.
[[noreturn]] void fail(const char* text) {
  logger.log(4, "{}", text);
  throw ml_core::EngineError(text);
}

// Storage of the holder, constructed in place by the first initialiser and
// destroyed by the last, whatever the order of static construction.
// Constant-initialised, so they hold before any dynamic initialiser runs.
std::atomic<int> holders{0};
// Raw storage instead of a static ModelServer, so the object's lifetime follows the holder count
// rather than the order of static destruction.
alignas(ModelServer) unsigned char holder_storage[sizeof(ModelServer)];

ModelServer& holder() { return *std::launder(reinterpret_cast<ModelServer*>(holder_storage)); }

struct ModeRegistry {
  std::mutex mutex;
  std::map<int, InferenceModeRun> runs;
};
ModeRegistry& mode_registry() {
  static ModeRegistry registry;
  return registry;
}

InferenceModeRun mode_run(int mode) {
  auto& registry = mode_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.runs.find(mode);
  return it == registry.runs.end() ? InferenceModeRun() : it->second;
}

// Registers mode 0 during static initialisation; it simply calls the model's forward with the
// inputs and arguments.
[[maybe_unused]] const bool plain_mode_registered = [] {
  register_inference_mode(0, [](ml_core::KestoModel& model, std::vector<ml_core::KestoIValue> inputs,
                                const ml_core::InferenceArgsCollection& args) {
    return model.model_forward(std::move(inputs), args);
  });
  return true;
}();
}  // namespace

ModelServerLifetime::ModelServerLifetime() {
  // Only the first lifetime object constructs the holder in place; later ones only increment the
  // count.
  if (holders.fetch_add(1) == 0) new (holder_storage) ModelServer();
}

ModelServerLifetime::~ModelServerLifetime() {
  // The holder is destroyed only when the count drops from 1 to 0.
  if (holders.fetch_sub(1) == 1) holder().~ModelServer();
}

ModelServer& get_model_server() { return holder(); }

// Works like register_runner: a new mode is inserted, an existing one replaced, and the replaced
// function (empty if none) is returned.
InferenceModeRun register_inference_mode(int mode, InferenceModeRun run) {
  auto& registry = mode_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  InferenceModeRun previous = std::move(registry.runs[mode]);
  registry.runs[mode] = std::move(run);
  return previous;
}

// Holder.

ModelServer::~ModelServer() {
  // A server that was torn down leaves nothing to do; otherwise the missing teardown is logged and
  // the server released without unloading its models.
  if (!server) return;
  // Raised from static destruction this would end the process.
  try {
    logger.log(4, "Model server was not properly torn down.");
  } catch (...) {
  }
  server.reset();
}

void ModelServer::create() {
  Lock lock(server_mutex);
  server = std::make_shared<ModelServerImpl>();
}

void ModelServer::tear_down() {
  Lock lock(server_mutex);
  logger.log(2, "tear down model server");
  // Models are unloaded before the server pointer is dropped, so backend objects are released even
  // if other holders keep the server alive.
  if (server) server->unload_models();
  server.reset();
}

ModelServerImpl* ModelServer::get() {
  // Throws with the kNoWorld message whenever no server was created, which is the case until a
  // world object has called create.
  if (!server) throw std::runtime_error(kNoWorld);
  return server.get();
}

void ModelServer::unregister_model(const std::string& key) { get()->unregister_model(key); }
void ModelServer::unload_all() { get()->unload_all(); }
void ModelServer::unload_models() { get()->unload_models(); }
bool ModelServer::has_server() { return server != nullptr; }

// Server.

std::optional<std::string> ModelServerImpl::register_model(std::optional<std::shared_ptr<ml_core::KestoModel>> model) {
  // Both an absent optional and an optional holding a null pointer are refused.
  if (!model || !*model) {
    logger.log(4, "could not register model");
    return std::nullopt;
  }
  if ((*model)->get_name().empty()) {
    logger.log(4, "cannot register model with empty identifier");
    return std::nullopt;
  }
  const std::string key = (*model)->get_registry_key();
  Lock lock(get_model_server().mutex());
  auto it = models.find(key);
  // A duplicate key keeps the model already registered and still returns the key, so callers
  // cannot tell a new registration from an existing one.
  if (it != models.end()) {
    logger.log(2, "tried to register a model that is already present");
    return key;
  }
  logger.log(1, "model {} not found", key);
  logger.log(2, "register {}", key);
  models.emplace(key, *model);
  logger.log(2, "registered {}", key);
  return key;
}

std::shared_ptr<ml_core::KestoModel> ModelServerImpl::find_model(const std::string& key) {
  Lock lock(get_model_server().mutex());
  auto it = models.find(key);
  if (it == models.end()) {
    logger.log(1, "model {} not found", key);
    return nullptr;
  }
  return it->second;
}

std::optional<std::string> ModelServerImpl::load_model_file(const std::string& file_name, const std::string& folder) {
  std::string path = file_name;
  // Relative names are joined to the folder with exactly one slash: "m" plus "a.pt" and "m/" plus
  // "a.pt" both give "m/a.pt"; a name starting with '/' is used unchanged.
  if (file_name.empty() || file_name.front() != '/') {
    path = folder.empty() || folder.back() == '/' ? folder + file_name : folder + "/" + file_name;
  }
  auto bytes = ml_core::read_model_file(path, 16);
  if (!bytes) {
    logger.log(4, "could not load model data");
    return std::nullopt;
  }
  return load_model_bytes(std::move(*bytes), folder);
}

std::optional<std::string> ModelServerImpl::load_model_bytes(std::vector<char> bytes, std::string folder) {
  // The digest is taken over the raw bytes before they are moved into the model loader.
  const ml_core::KestoHash digest = ml_core::model_digest(bytes);
  return load_model_bytes(std::move(bytes), std::move(folder), digest);
}

std::optional<std::string> ModelServerImpl::load_model_bytes(std::vector<char> bytes, std::string folder,
                                                             const ml_core::KestoHash& digest) {
  auto model = ml_core::load_model_from_bytes(std::move(bytes), folder);
  if (!model) {
    logger.log(4, "internal error: wrong model format");
    return std::nullopt;
  }
  (*model)->set_registry_key(ml_core::model_registry_key((*model)->get_name(), folder, digest));
  return register_model(model);
}

void ModelServerImpl::unregister_model(const std::string& key) {
  Lock lock(get_model_server().mutex());
  auto it = models.find(key);
  if (it == models.end()) {
    logger.log(1, "{} not present...", key);
    return;
  }
  models.erase(it);
  logger.log(1, "unregistered {}", key);
}

void ModelServerImpl::clear() {
  Lock lock(get_model_server().mutex());
  models.clear();
}

void ModelServerImpl::unload_models() {
  Lock lock(get_model_server().mutex());
  for (auto& entry : models) entry.second->unload();
}

void ModelServerImpl::unload_all() {
  Lock lock(get_model_server().mutex());
  // The result cache is cleared together with the unload, so no cached outputs survive the models
  // that produced them.
  get_result_cache().clear();
  unload_models();
}

std::size_t ModelServerImpl::model_count() {
  Lock lock(get_model_server().mutex());
  return models.size();
}

std::vector<ml_core::KestoIValue> ModelServerImpl::run_mode(std::shared_ptr<ml_core::KestoModel> model,
                                                            std::vector<ml_core::KestoIValue> inputs,
                                                            const ml_core::InferenceArgsCollection& args) {
  InferenceModeRun run = mode_run(args.mode);
  // An unregistered mode is an EngineError rather than a silent fallback to mode 0.
  if (!run) {
    logger.log(1, "mode not supported");
    fail("mode not supported");
  }
  return run(*model, std::move(inputs), args);
}

std::vector<ml_core::KestoIValue> ModelServerImpl::run(const std::string& key, std::vector<ml_core::KestoIValue> inputs,
                                                       const ml_core::InferenceArgsCollection& args,
                                                       const std::string& /*method*/, const ml_core::KestoHash& hash,
                                                       bool store_result) {
  // The mutex is recursive, so unload_models and unload_all below can lock it again on this thread
  // while run holds it.
  Lock lock(get_model_server().mutex());
  logger.log(1, "run {}", key);
  if (auto cached = get_result_cache().find(hash)) {
    logger.log(2, "found entry in model server");
    // A cache hit returns a copy of the stored outputs without touching the model; a hit holding
    // anything other than an output vector raises an EngineError.
    if (auto* list = std::get_if<std::vector<ml_core::KestoIValue>>(cached.get())) return *list;
    fail("cache contains invalid entry, we expected a vector");
  }
  logger.log(2, "not cached in model server, compute...");
  std::shared_ptr<ml_core::KestoModel> model;
  if (auto it = models.find(key); it != models.end()) model = it->second;
  if (!model) {
    logger.log(1, "model {} not found", key);
    fail("model not found");
  }
  const ml_core::ModelInferenceArgs& settings = args.inference_args;
  std::vector<ml_core::KestoIValue> outputs;
  try {
    // With gpu_mem_opti set, every model is unloaded and the Metal cache emptied before running,
    // so only this model is reloaded onto the device.
    if (settings.gpu_mem_opti != 0) {
      logger.log(2, "cache clear");
      unload_models();
      platform::mps::empty_cache();
    }
    // The first attempt gets a copy of the inputs, so the retry below can still use the originals.
    outputs = run_mode(model, inputs, args);
  } catch (const ml_core::MessageToUserException&) {
    throw;
  } catch (const ml_core::InterruptCancelException&) {
    // Cancellations are re-raised as a fresh InterruptCancelException, without the caught object.
    throw ml_core::InterruptCancelException();
  } catch (const ml_core::DataError& failure) {
    // Unloading models and emptying the cache cannot cure it: no retry.
    logger.log(4, "inference failed: {}", failure.what());
    logger.log(4, "{}", kModelRunFailed);
    throw ml_core::MessageToUserException(kModelRunFailed, failure.what());
  } catch (const std::exception& first) {
    logger.log(4, "inference failed on first try...");
    logger.log(4, "{}", first.what());
    // A general failure clears the result cache and unloads all models, then retries exactly once;
    // a second failure becomes a MessageToUserException carrying the library's message.
    unload_all();
    try {
      outputs = run_mode(model, std::move(inputs), args);
    } catch (const ml_core::MessageToUserException&) {
      throw;
    } catch (const ml_core::InterruptCancelException&) {
      throw ml_core::InterruptCancelException();
    } catch (const std::exception& second) {
      logger.log(4, "failed on second attempt too...");
      logger.log(4, "{}", second.what());
      logger.log(4, "{}", kModelRunFailed);
      throw ml_core::MessageToUserException(kModelRunFailed, second.what());
    }
  }
  // Only successful outputs are cached, keyed by the caller's hash, and only when store_result is
  // set.
  if (store_result) get_result_cache().insert(CacheValue(outputs), hash);
  if (settings.empty_cache_after_inference != 0) platform::mps::empty_cache();
  return outputs;
}

}  // namespace kesto::workload_management

namespace kesto::ml_core {

KestoHash model_digest(const std::vector<char>& bytes) {
  KestoHash digest;
  mixDataIntoHash(bytes.data(), bytes.size(), digest);
  return digest;
}

std::string model_registry_key(const std::string& name, const std::string& folder, const KestoHash& digest) {
  std::string key = name;
  key += '#';
  // Each of the four digest words becomes sixteen zero-padded hex digits, so a name "seg" with
  // folder "m" yields "seg#" plus 64 hex digits plus "@m"; an empty folder adds no '@' part.
  key += fmt::format("{:016x}{:016x}{:016x}{:016x}", digest.h0, digest.h1, digest.h2, digest.h3);
  if (!folder.empty()) {
    key += '@';
    key += folder;
  }
  return key;
}

}  // namespace kesto::ml_core

namespace kesto::util {

void unloadModels() { workload_management::get_model_server().unload_models(); }

std::shared_ptr<ml_core::KestoTensor> tensor_from_raw_memory(std::shared_ptr<RawMemoryObject> memory) {
  // The tensor is built from the memory object's pointer, sizes, order, device, element type,
  // colour format and value range.
  return std::make_shared<ml_core::KestoTensor>(memory->get_data_ptr(), memory->get_memory_sizes(),
                                                memory->get_order(), memory->get_device(), memory->get_type(),
                                                memory->get_color_format(), memory->get_value_range());
}

std::string short_path_name(const std::string& path) {
  // Both '/' and '\\' count as separators: "C:\\dir\\a.pt" gives "a.pt"; the name is also cut at
  // its first carriage return or line feed.
  const auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto line_break = name.find_first_of("\r\n");
  if (line_break != std::string::npos) name.resize(line_break);
  return name;
}

}  // namespace kesto::util
