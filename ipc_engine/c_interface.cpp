/*
 * Exports the worker manager as plain C functions, each a one-line forward to the single global
 * Interface.
 */
#include "ipc_engine/c_interface.h"

extern "C" {

// Built when the library loads; its constructor reads the timings from the environment.
kesto::ipc_engine::worker_manager::Interface worker_interface;

bool start_worker(const char* worker_path, bool show_console) {
  return worker_interface.plugin_started(worker_path, show_console);
}

bool raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                     bool (*unused)(unsigned int, char**, unsigned int*)) {
  // The last callback is passed on, but Interface::raw_remote_call leaves it unnamed and never
  // calls it.
  return worker_interface.raw_remote_call(data, size, reply, unused);
}

bool raw_remote_call_in_place(unsigned long long size, bool (*write)(char* buffer, unsigned long long size, void* context),
                              void* context, void (*reply)(char*)) {
  return worker_interface.raw_remote_call_in_place(size, write, context, reply);
}

bool forget_worker() { return worker_interface.plugin_stopped(); }

int get_plugin_count() { return worker_interface.get_plugin_count(); }

bool is_worker_alive() { return worker_interface.is_worker_alive(); }

void stop_heartbeat_blocking() { worker_interface.stop_heartbeat_blocking(); }

// Without a started worker there is nothing to cancel.
void cancel_job() { worker_interface.cancel_job(); }

// False when no async block exists yet or either pointer is null.
bool get_progress(unsigned long long* done, unsigned long long* total) {
  return worker_interface.get_progress(done, total);
}

}  // extern "C"
