/*
 * Implements the run-time binding to libworker_control. DynamicLibrary wraps dlopen and dlsym, and
 * IpcManager looks up each library function by name on every call, answering false, 0 or nothing
 * when the name is absent. start_worker must come first, because it loads the library that every
 * later lookup searches. The free helpers find libengine_slim's folder from the address of one of
 * its own functions and read the console switch from the environment.
 */
#include "ipc/client/ipc_manager.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "logsink/logger.h"
#include "platform/os.h"

#ifndef KESTO_WORKER_FILE_NAME
#error "the build names the worker file (KESTO_WORKER_FILE_NAME)"
#endif

namespace kesto::ipc {

namespace {
using Logging::logger;

// Reading dlerror also clears the pending error, so a second read returns null; the empty string
// keeps null out of the log formatting.
const char* loader_error() {
  const char* text = dlerror();
  return text ? text : "";
}
}  // namespace

DynamicLibrary DynamicLibrary::load(const std::string& path) {
  DynamicLibrary library;
  // RTLD_NOW binds all undefined symbols during the load, so an unresolvable dependency fails here
  // rather than at a later call. RTLD_GLOBAL exposes the library's symbols to libraries loaded
  // after it.
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library.handle) logger.log(Logging::err, "Error loading worker_manager: {}", loader_error());
  return library;
}

void* DynamicLibrary::symbol(const char* name) const { return handle ? dlsym(handle, name) : nullptr; }

std::string get_library_directory() {
  // The module holding this function's code is libengine_slim itself, so the result does not
  // depend on the working directory.
  const std::filesystem::path path = platform::module_path_of(reinterpret_cast<const void*>(&get_library_directory));
  return path.parent_path().string();
}

std::string worker_executable_path() {
  return (std::filesystem::path(get_library_directory()) / KESTO_WORKER_FILE_NAME).string();
}

bool show_console_flag() {
  const char* value = std::getenv("KESTO_IPC_SHOW_CONSOLE");
  // Values such as "10", "true" or an empty string leave the console hidden.
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

void* IpcManager::resolve(const char* name) const {
  void* address = library.symbol(name);
  if (!address) logger.log(Logging::err, "libworker_control offers no function {}", name);
  return address;
}

bool IpcManager::start_worker(const char* worker_path, bool show_console) {
  // Cleared before anything can fail, so after a failed load the caller does not forget a worker
  // the library never counted.
  start_called = false;
  // With library_directory empty and libengine_slim in folder D, the file loaded is
  // D/libworker_control followed by the platform's shared-library suffix.
  const std::string directory = library_directory.empty() ? get_library_directory() : library_directory;
  const auto path = std::filesystem::path(directory) / (std::string("libworker_control") + platform::kSharedLibrarySuffix);
  library = DynamicLibrary::load(path.string());
  if (!library.is_loaded()) {
    logger.log(Logging::err, "Error loading worker manager: {}", loader_error());
    return false;
  }
  auto* start = reinterpret_cast<bool (*)(const char*, bool)>(resolve("start_worker"));
  if (!start) return false;
  // Set before the call, so it stays true even when the library's start_worker answers false.
  start_called = true;
  return start(worker_path, show_console);
}

bool IpcManager::raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                                 bool (*unused)(unsigned int, char**, unsigned int*)) {
  auto* call = reinterpret_cast<bool (*)(const char*, unsigned long long, void (*)(char*),
                                         bool (*)(unsigned int, char**, unsigned int*))>(resolve("raw_remote_call"));
  return call ? call(data, size, reply, unused) : false;
}

IpcManager::InPlaceCall IpcManager::in_place_call() const {
  void* address = library.symbol("raw_remote_call_in_place");
  // The lookup's failure is expected here: leave no loader error behind
  // for a later, unrelated error line to report.
  if (!address) dlerror();
  return reinterpret_cast<InPlaceCall>(address);
}

bool IpcManager::forget_worker() {
  auto* call = reinterpret_cast<bool (*)()>(resolve("forget_worker"));
  return call ? call() : false;
}

int IpcManager::get_plugin_count() {
  auto* call = reinterpret_cast<int (*)()>(resolve("get_plugin_count"));
  return call ? call() : 0;
}

bool IpcManager::is_worker_alive() {
  auto* call = reinterpret_cast<bool (*)()>(resolve("is_worker_alive"));
  return call ? call() : false;
}

void IpcManager::stop_heartbeat_blocking() {
  auto* call = reinterpret_cast<void (*)()>(resolve("stop_heartbeat_blocking"));
  if (call) call();
}

void IpcManager::cancel_job() {
  auto* call = reinterpret_cast<void (*)()>(resolve("cancel_job"));
  if (call) call();
}

bool IpcManager::get_progress(unsigned long long* done, unsigned long long* total) {
  auto* call = reinterpret_cast<bool (*)(unsigned long long*, unsigned long long*)>(resolve("get_progress"));
  return call ? call(done, total) : false;
}

}  // namespace kesto::ipc
