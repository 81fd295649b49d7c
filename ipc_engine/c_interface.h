// Flat interface of libworker_control: nine functions with C linkage that a
// client binds by name at run time, each forwarding to the one process-wide
// worker manager.
#pragma once

#include "ipc_engine/interface.h"

extern "C" {

extern kesto::ipc_engine::worker_manager::Interface worker_interface;

bool start_worker(const char* worker_path, bool show_console);
bool raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                     bool (*unused)(unsigned int, char**, unsigned int*));
// raw_remote_call without the copy: `write` builds the request in the first
// `size` bytes of the data buffer (false: nothing is sent). Newer than the
// other eight: a client treats it as optional.
bool raw_remote_call_in_place(unsigned long long size, bool (*write)(char* buffer, unsigned long long size, void* context),
                              void* context, void (*reply)(char*));
bool forget_worker();
int get_plugin_count();
bool is_worker_alive();
void stop_heartbeat_blocking();
void cancel_job();
bool get_progress(unsigned long long* done, unsigned long long* total);

}  // extern "C"
