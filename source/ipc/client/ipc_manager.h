// The binding through which libengine_slim reaches libworker_control: the
// library is loaded at run time from libengine_slim's own folder and its
// C functions are called by name (raw_remote_call_in_place only where the
// library has it).
#pragma once

#include <string>

namespace kesto::ipc {

class DynamicLibrary {
 public:
  // dlopen with RTLD_NOW | RTLD_GLOBAL; an empty handle (with an error line)
  // when the file cannot be loaded.
  static DynamicLibrary load(const std::string& path);
  void* symbol(const char* name) const;
  bool is_loaded() const { return handle != nullptr; }

  // Never closed: once loaded, the library stays for the life of the process.
  void* handle = nullptr;
};

class IpcManager {
 public:
  // Loads the library (again) and starts the worker at `worker_path`.
  bool start_worker(const char* worker_path, bool show_console);
  bool raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                       bool (*unused)(unsigned int, char**, unsigned int*));
  // Writes a request into the data buffer's first `size` bytes; false: none.
  using RequestWriter = bool (*)(char* buffer, unsigned long long size, void* context);
  using InPlaceCall = bool (*)(unsigned long long size, RequestWriter write, void* context, void (*reply)(char*));
  // The library's raw_remote_call_in_place, or null without an error line
  // for a library that predates it (requests then go by raw_remote_call).
  InPlaceCall in_place_call() const;
  bool forget_worker();
  int get_plugin_count();
  bool is_worker_alive();
  void stop_heartbeat_blocking();
  void cancel_job();
  bool get_progress(unsigned long long* done, unsigned long long* total);

  // Whether the last start_worker reached the library's start_worker (which
  // then counted one plug-in, whatever it answered).
  bool start_was_called() const { return start_called; }

  DynamicLibrary library;
  // Folder of libworker_control; empty: the folder of libengine_slim.
  std::string library_directory;

 private:
  // The function of that name, or null with an error line: a library that
  // lacks one fails that call cleanly.
  void* resolve(const char* name) const;
  bool start_called = false;
};

// Folder of the file of libengine_slim.
std::string get_library_directory();
// libengine_slim's folder joined with the versioned worker file name.
std::string worker_executable_path();
// True exactly when KESTO_IPC_SHOW_CONSOLE is "1".
bool show_console_flag();

}  // namespace kesto::ipc
