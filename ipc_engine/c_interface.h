// Flat interface of libworker_control: eight functions with C linkage that a
// client binds by name at run time, each forwarding to the one process-wide
// worker manager.
#pragma once

#include "ipc_engine/interface.h"

extern "C" {

extern kesto::ipc_engine::worker_manager::Interface worker_interface;

bool start_worker(const char* worker_path, bool show_console);
bool raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                     bool (*unused)(unsigned int, char**, unsigned int*));
bool forget_worker();
int get_plugin_count();
bool is_worker_alive();
void stop_heartbeat_blocking();
void cancel_job();
bool get_progress(unsigned long long* done, unsigned long long* total);

}  // extern "C"
