// A worker-control library that offers only start_worker: the binding must
// fail every other call cleanly.
extern "C" bool start_worker(const char*, bool) { return true; }
