/*
 * Keeps the process-wide table of runner factories by payload kind and implements the shared
 * loading step of every runner. load fetches the payload bytes, clears the previous failure reason
 * and hands the bytes to the concrete runner's load_payload.
 */
#include "models/full/model_runner.h"

#include <map>
#include <mutex>

#include "logsink/logger.h"
#include "ml_core/progress.h"

namespace kesto::ml_core {

const char* const kPayloadNotFound =
    "Model file / payload was not found. This means the installation is probably faulty. Please open support "
    "ticket.";

bool IModelRunner::load(basic_types::Backend target) {
  std::optional<std::vector<char>> payload = payload_loader();
  if (!payload) {
    Logging::logger.log(4, "{}", kPayloadNotFound);
    throw MessageToUserException(kPayloadNotFound);
  }
  std::vector<char> bytes = std::move(*payload);
  // The failure reason is reset before each load, so load_failure only ever describes the most
  // recent attempt.
  record_load_failure({});
  return load_payload(bytes, target);
}

namespace {
struct Registry {
  std::mutex mutex;
  std::map<PayloadKind, RunnerFactory> factories;
};
// A function-local static is built on first use, so registrations made from other files' static
// initialisers find the table ready whatever the initialisation order.
Registry& registry() {
  static Registry instance;
  return instance;
}
}  // namespace

RunnerFactory register_runner(PayloadKind kind, RunnerFactory factory) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // Indexing inserts an empty factory for an unknown kind, so previous is empty when nothing was
  // registered before.
  RunnerFactory previous = std::move(reg.factories[kind]);
  reg.factories[kind] = std::move(factory);
  return previous;
}

RunnerFactory runner_factory(PayloadKind kind) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.factories.find(kind);
  return it == reg.factories.end() ? RunnerFactory() : it->second;
}

}  // namespace kesto::ml_core
