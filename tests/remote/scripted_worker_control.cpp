// A worker-control library that answers remote calls with replies a test
// scripted beforehand, and keeps the requests it was sent: the remote
// evaluator's handling of every kind of reply, without a worker. Built twice:
// as an older library with the copying call only, and with
// SCRIPTED_IN_PLACE also offering the call that has requests written in place.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <string>
#include <vector>

namespace {
std::deque<std::string> replies;
std::vector<std::string> requests;
// Aligned like the shared data buffer.
std::vector<uint64_t> buffer;
// A call without a scripted reply first waits (up to 5 s) for a cancel
// request, like a worker inside a long node that is ended for the cancel.
bool wait_for_cancel = false;
std::atomic<bool> cancel_requested{false};
// Requests that came through the in-place call.
unsigned long long in_place_calls = 0;
// Bytes the in-place call keeps from the region it was asked for, from its
// call of that index on: a region smaller than the request needs.
unsigned long long region_shortfall = 0;
unsigned long long shortfall_from_call = 0;

// The scripted reply written over the request, as a worker answers.
bool answer(void (*reply)(char*)) {
  // No scripted reply left: the call fails like a worker that died.
  if (replies.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (wait_for_cancel && !cancel_requested && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  const std::string next = replies.front();
  replies.pop_front();
  buffer.assign(next.size() / 8 + 2, 0);
  std::memcpy(buffer.data(), next.data(), next.size());
  reply(reinterpret_cast<char*>(buffer.data()));
  return true;
}
}  // namespace

extern "C" {

void scripted_push_reply(const char* bytes, unsigned long long size) { replies.emplace_back(bytes, size); }
void scripted_reset() {
  replies.clear();
  requests.clear();
  wait_for_cancel = false;
  cancel_requested = false;
  in_place_calls = 0;
  region_shortfall = 0;
  shortfall_from_call = 0;
}
unsigned long long scripted_in_place_calls() { return in_place_calls; }
void scripted_shorten_region(unsigned long long bytes, unsigned long long from_call) {
  region_shortfall = bytes;
  shortfall_from_call = from_call;
}
void scripted_wait_for_cancel() { wait_for_cancel = true; }
unsigned long long scripted_request_count() { return requests.size(); }
const char* scripted_request(unsigned long long index, unsigned long long* size) {
  *size = requests.at(index).size();
  return requests.at(index).data();
}

bool start_worker(const char*, bool) { return true; }
bool raw_remote_call(const char* data, unsigned long long size, void (*reply)(char*),
                     bool (*)(unsigned int, char**, unsigned int*)) {
  requests.emplace_back(data, size);
  return answer(reply);
}
#ifdef SCRIPTED_IN_PLACE
bool raw_remote_call_in_place(unsigned long long size, bool (*write)(char*, unsigned long long, void*), void* context,
                              void (*reply)(char*)) {
  const unsigned long long shortfall = in_place_calls++ >= shortfall_from_call ? region_shortfall : 0;
  const unsigned long long given = size > shortfall ? size - shortfall : 0;
  std::vector<uint64_t> region(given / 8 + 1);
  char* start = reinterpret_cast<char*>(region.data());
  // Nothing is sent when the request was not written.
  if (!write(start, given, context)) return false;
  requests.emplace_back(start, given);
  return answer(reply);
}
#endif
bool forget_worker() { return true; }
int get_plugin_count() { return 1; }
bool is_worker_alive() { return true; }
void stop_heartbeat_blocking() {}
void cancel_job() { cancel_requested = true; }
bool get_progress(unsigned long long* done, unsigned long long* total) {
  *done = 0;
  *total = 0;
  return true;
}

}  // extern "C"
