/*
 * Loads, runs and unloads one model description. loadModel picks the runner factory for the
 * backend's payload kind, hands it a loader that reads the payload bytes on demand, and records
 * current_backend only once the runner is loaded. model_forward chooses the backend, loads, builds
 * the feed and runs it under the recursive mutex, which loadModel and unload lock again from
 * inside. Refusals are DataError for bad model data or inputs and EngineError otherwise, each
 * after a level-4 line; a text input past the declared inputs throws std::out_of_range.
 */
#include "models/full/kesto_model.h"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include <c10/core/GradMode.h>

#include "image/full/debug_display.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/progress.h"
#include "image/full/value_range.h"
#include "models/backend_choice.h"
#include "models/full/backend_runtime.h"
#include "models/full/feed_services.h"
#include "models/model_files.h"
#include "models/payload_scrambler.h"

namespace kesto::ml_core {

namespace {
using Logging::logger;
using Lock = std::lock_guard<std::recursive_mutex>;

[[noreturn]] void fail(const std::string& text) {
  logger.log(4, "{}", text);
  throw EngineError(text);
}

// A failure of the model's data or of an input, which memory would not cure.
[[noreturn]] void fail_data(const std::string& text) {
  logger.log(4, "{}", text);
  throw DataError(text);
}

// Only the five TorchScript backends and ONNX_CPU_FP32 have a payload kind; for any other backend
// loadModel finds no factory and throws.
std::optional<PayloadKind> payload_kind_of(basic_types::Backend backend) {
  switch (backend) {
    case basic_types::TORCHSCRIPT_CUDA_FP32:
    case basic_types::TORCHSCRIPT_CUDA_FP16:
    case basic_types::TORCHSCRIPT_MPS_FP32:
    case basic_types::TORCHSCRIPT_MPS_FP16:
    case basic_types::TORCHSCRIPT_CPU_FP32:
      return PayloadKind::torchscript;
    case basic_types::ONNX_CPU_FP32:
      return PayloadKind::onnx;
    default:
      return std::nullopt;
  }
}

const std::string& enum_name(const google::protobuf::EnumDescriptor* descriptor, int value) {
  static const std::string empty;
  const auto* found = descriptor->FindValueByNumber(value);
  return found ? found->name() : empty;
}
}  // namespace

KestoModel::KestoModel(const KestoModel& other) {
  // The source's mutex is held while its description, folder and key are read; the new object's
  // mutex is its own.
  Lock lock(other.mutex);
  // No runner comes along, so neither does the loaded backend: a copy that
  // claimed it would run a model it does not have.
  model = other.model;
  directory = other.directory;
  registry_key = other.registry_key;
}

KestoModel::~KestoModel() {
  try {
    unload();
  } catch (...) {
    // A destructor must not throw; the runner's release frees the rest.
  }
}

void KestoModel::loadModel(basic_types::Backend backend) {
  Lock lock(mutex);
  // The same backend already loaded returns at once; any other backend builds a fresh runner, even
  // when one exists.
  if (current_backend && *current_backend == backend) {
    logger.log(1, "model {} already loaded on backend {}", model.name(), backend_name(backend));
    return;
  }
  const auto kind = payload_kind_of(backend);
  // An empty kind yields an empty factory, which throws before kind is dereferenced below.
  RunnerFactory factory = kind ? runner_factory(*kind) : RunnerFactory();
  if (!factory) fail("could not init model runner");
  // The loader captures this, so the runner reads payload bytes from this model's description and
  // folder whenever it asks for them.
  PayloadLoader loader = *kind == PayloadKind::torchscript
                             ? PayloadLoader([this] { return load_torchscript_payload(); })
                             : PayloadLoader([this] { return load_onnx_payload(); });
  // From here on the old runner is gone: the model counts as loaded only once
  // the new one is.
  current_backend.reset();
  runner = factory(std::move(loader), model);
  // Load, then move to the backend, then confirm is_loaded. A failure at either check throws with
  // the runner's reason and leaves current_backend empty, so the next pass tries again.
  load_runner(backend);
  runner->move_to_backend(backend);
  if (!runner->is_loaded()) {
    logger.log(4, "model runner could not be loaded");
    throw_load_failure();
  }
  current_backend = backend;
  logger.log(1, "finished setup of {}", model.name());
}

void KestoModel::load_runner(basic_types::Backend backend) {
  if (!runner) fail("no model runner set");
  if (!runner->load(backend)) {
    logger.log(4, "model runner could not be loaded");
    throw_load_failure();
  }
}

// Example: a runner reason "bad header" gives "model m could not be loaded: bad header"; an empty
// reason drops the part after the colon.
void KestoModel::throw_load_failure() const {
  const std::string& why = runner->load_failure();
  const std::string text = "model " + model.name() + " could not be loaded" + (why.empty() ? "" : ": " + why);
  logger.log(4, "{}", text);
  if (runner->load_failure_is_memory()) throw EngineError(text);
  throw DataError(text);
}

void KestoModel::unload() {
  Lock lock(mutex);
  // Only a loaded model calls the runner's unload; the runner object is kept until a later
  // loadModel replaces it.
  if (current_backend) {
    if (runner) runner->unload();
    const basic_types::Backend was = *current_backend;
    current_backend.reset();
    logger.log(1, "unload {} from backend {}", model.pretty_name(), backend_name(was));
  } else {
    logger.log(1, "{} already unloaded", model.pretty_name());
  }
}

// An unloaded model is left as it is; otherwise it loads again on the same backend, with the lock
// held across unload and load so no pass runs in between.
void KestoModel::reload() {
  Lock lock(mutex);
  if (!current_backend) return;
  const basic_types::Backend backend = *current_backend;
  unload();
  loadModel(backend);
}

void KestoModel::move_to_backend(basic_types::Backend backend) {
  if (!runner) fail("no model runner set");
  runner->move_to_backend(backend);
}

std::optional<std::vector<char>> KestoModel::load_payload(const model_metadata::ModelPayloadMessage& payload,
                                                          const std::string& key) const {
  // Inline bytes take precedence over a file name; they are copied and passed with `key` through
  // the payload step, and its refusal yields nothing.
  if (payload.has_raw_bytes()) {
    std::vector<char> bytes(payload.raw_bytes().begin(), payload.raw_bytes().end());
    if (!deobfuscate_payload(bytes, key)) return std::nullopt;
    return bytes;
  }
  // The name comes from the model file: only a plain name inside the
  // model's folder is taken.
  const std::string& name = payload.filename();
  if (name.empty()) {
    logger.log(4, "model has no payload file name");
    return std::nullopt;
  }
  // payload_file_path yields nothing for a name it refuses; the file is read with the same key.
  auto path = payload_file_path(directory, name);
  if (!path) return std::nullopt;
  return load_file_from_path(*path, true, key);
}

std::optional<std::vector<char>> KestoModel::load_torchscript_payload() const {
  return load_payload(model.torchscript_model().payload(), model.torchscript_model().id());
}

std::optional<std::vector<char>> KestoModel::load_onnx_payload() const {
  if (!model.has_onnx_payload()) {
    logger.log(4, "model has no onnx payload");
    return std::nullopt;
  }
  return load_payload(model.onnx_payload().payload(), model.onnx_payload().id());
}

std::vector<KestoIValue> KestoModel::prepare_model_feed(std::vector<KestoIValue> inputs, bool plot) const {
  const int declared = model.inputs_size();
  logger.log(0, "prepare feed...");
  logger.log(0, "feed size {} / {}", inputs.size(), declared);
  std::vector<KestoIValue> feed;
  feed.reserve(inputs.size());
  // Inputs match declared inputs by position. Example: three tensors against two declared inputs
  // convert and size-check the first two and pass the third as given.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    logger.log(0, "feed elem: {}", i);
    const KestoIValue& value = inputs[i];
    const bool is_declared = i < static_cast<std::size_t>(declared);
    if (value.holds_tensor() && is_declared) {
      const model_metadata::InputMessage& input = model.inputs(static_cast<int>(i));
      KestoTensor t = convert_input_tensor(value.get_tensor(), input.content());
      if (plot) plotTensor(t, "input plot");
      // The check runs after conversion, so it sees the sizes in the declared order.
      if (!check_input_sizes(t, input.input_sizes())) {
        logger.log(4, "check of sizes for input {} failed", i);
        logger.log(4, "{}", "sizes check failed");
        fail(fmt::format("sizes check failed: input {} of sizes [{}] does not fit what model {} declares", i,
                         fmt::join(t.get_sizes(), ", "), model.name()));
      }
      feed.emplace_back(std::move(t));
    } else if (value.holds_tensor()) {
      feed.push_back(value);
    } else if (value.holds_tokenizer_text()) {
      feed.emplace_back(encode_feed_prompt(value.get_tokenizer_text()));
    } else if (value.holds_string()) {
      if (!is_declared) {
        logger.log(4, "no declared input {} for a text; the model declares {}", i, declared);
        throw std::out_of_range("no declared input for this text");
      }
      const auto& content = model.inputs(static_cast<int>(i)).content();
      // A declared input without a tokenizer description cannot take text, which counts as a data
      // error.
      if (!content.has_string_to_tokenize_message()) fail_data("cannot handle input string");
      const auto kind = static_cast<tokenizer::AVAILABLE_TOKENIZER>(content.string_to_tokenize_message().tokenizer());
      feed.emplace_back(encode_feed_text(value.get_string(), kind));
    } else if (value.holds_double() || value.holds_int() || value.holds_int_list() || value.holds_bool() ||
               value.holds_int_pair() || value.holds_none()) {
      feed.push_back(value);
    } else {
      logger.log(4, "cannot put {} into i value in model", value.value_type_name());
      logger.log(4, "{}", "abort");
      throw DataError("cannot put " + value.value_type_name() + " into a model input");
    }
  }
  return feed;
}

// Each tensor gets four conversions in a fixed order: element type, value range, dimension order,
// colour format. An input without a meta tensor uses the default instance, whose enumeration
// fields all hold zero.
KestoTensor KestoModel::convert_input_tensor(KestoTensor t, const model_metadata::ElementOptionsMessage& content) {
  if (logger.enabled(1)) {
    logger.log(1, "in tensor: {}, type {}, order {}, norm {}, color {}", fmt::join(t.get_sizes(), ", "),
               enum_name(basic_types::DataTypeMessage_descriptor(), t.get_type()),
               enum_name(basic_types::OrderMessage_descriptor(), t.get_order()),
               enum_name(basic_types::NormalizationEnumMessage_descriptor(), t.get_value_range()),
               enum_name(basic_types::ColorFormatMessage_descriptor(), t.get_color_format()));
  }
  const model_metadata::MetaTensorDescriptorMessage& meta =
      content.has_meta_tensor() ? content.meta_tensor() : model_metadata::MetaTensorDescriptorMessage::default_instance();
  t = toType(t, static_cast<DataTypeEnum>(meta.data_type()));
  t = convertValueRange(t, static_cast<ValueRangeEnum>(meta.normalization().norm()));
  t = convertOrder(t, static_cast<OrderEnum>(meta.order()));
  t = convertFeedColorFormat(t, static_cast<ColorFormatEnum>(meta.color_format()), LAB_NORMS{100.0, 50.0, 110.0});
  return t;
}

bool KestoModel::check_input_sizes(
    const KestoTensor& t,
    const google::protobuf::RepeatedPtrField<basic_types::ModelInputDimensionDescriptorMessage>& descriptors) {
  const std::vector<int64_t> sizes = t.get_sizes();
  // The tensor's rank must equal the number of descriptors exactly.
  if (sizes.size() != static_cast<std::size_t>(descriptors.size())) {
    logger.log(4, "sizes {} {} don't match", sizes.size(), descriptors.size());
    return false;
  }
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    const int64_t s = sizes[d];
    const auto& descriptor = descriptors.Get(static_cast<int>(d));
    const int64_t min = descriptor.min();
    const int64_t max = descriptor.max();
    const int64_t modulo = descriptor.modulo_by();
    logger.log(1, "check if {} <= {} <= {} for dim {}", min, s, max, d);
    // A bound of -1 sets no limit, and a modulo below 2 sets no divisibility rule. Example: min
    // 32, max -1, modulo 8 accepts 64 but rejects 16 (below min) and 60 (60 % 8 is 4).
    if (min != -1 && s < min) {
      logger.log(4, "! {} <= {} for dimension {}", min, s, d);
      return false;
    }
    if (max != -1 && s > max) {
      logger.log(4, "! {} <= {} for {}", s, max, d);
      return false;
    }
    if (modulo >= 2 && s % modulo != 0) {
      logger.log(4, "size {} not divisible by {}", s, modulo);
      return false;
    }
  }
  return true;
}

std::vector<KestoIValue> KestoModel::model_forward(std::vector<KestoIValue> inputs, const InferenceArgsCollection& args) {
  Lock lock(mutex);
  // loadModel returns at once when the chosen backend is already loaded, so repeated passes only
  // pay for the choice.
  loadModel(choose_backend(args, model));
  if (!current_backend || !runner) fail("model not loaded");
  const ModelInferenceArgs& settings = args.inference_args;
  const bool plot = settings.plot_inputs != 0;
  std::vector<KestoIValue> feed = prepare_model_feed(std::move(inputs), plot);
  logger.log(1, "feed size {}", feed.size());
  logger.log(1, "lock in forward function");
  // Gradients off for the call; the thread's mode comes back on every way out.
  const c10::NoGradGuard no_grad;
  logger.log(1, "inference {} on backend {}", model.name(), backend_name(*current_backend));
  // The seed goes to the Metal generator on every pass, whatever the backend.
  mpsManualSeed(settings.seed);
  std::optional<c10::IValue> raw = runner->run(std::move(feed), settings.experimental_torchscript_autocast != 0, nullptr);
  const std::vector<model_metadata::OutputMessage> declared(model.outputs().begin(), model.outputs().end());
  // A run that returns nothing is mapped as a default IValue against the declared outputs.
  std::vector<KestoIValue> outputs = flattenModelOutputs(raw ? *raw : c10::IValue(), declared);
  if (plot) {
    for (const auto& output : outputs) {
      if (output.holds_tensor()) plotTensor(output.get_tensor(), "return in forward (" + model.pretty_name() + ")");
    }
  }
  return outputs;
}

std::optional<std::shared_ptr<KestoModel>> load_model_from_file(const std::string& file_name,
                                                                const std::string& folder) {
  std::string path;
  // An absolute file name ignores the folder; otherwise the two are joined with exactly one slash,
  // and an empty folder leaves the name as given. Example: "m.bin" in "models" reads
  // "models/m.bin".
  if (!file_name.empty() && file_name.front() == '/') {
    path = file_name;
  } else if (folder.empty() || folder.back() == '/') {
    path = folder + file_name;
  } else {
    path = folder + "/" + file_name;
  }
  auto bytes = read_model_file(path, 16);
  if (!bytes) {
    logger.log(4, "could not load model data");
    return std::nullopt;
  }
  return load_model_from_bytes(std::move(*bytes), folder);
}

std::optional<std::shared_ptr<KestoModel>> load_model_from_bytes(std::vector<char> bytes, std::string folder) {
  model_metadata::ExportedModel description;
  if (!read_protobuf_file(bytes, description)) return std::nullopt;
  return std::make_shared<KestoModel>(std::move(description), std::move(folder));
}

}  // namespace kesto::ml_core
