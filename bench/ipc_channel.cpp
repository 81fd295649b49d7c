// Round trip of a request through the worker channel, across two processes:
// the host copies the request in, the worker answers in place, the host reads
// the reply out. Beside it, memcpy of the same size for scale.
//
// The program is its own worker: started by the worker manager with the
// object names on its command line (and the variable below set), it serves.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc_engine/async_elements.h"
#include "ipc_engine/communication_elements.h"
#include "ipc_engine/interface.h"

namespace {

using kesto::ipc_engine::utils::AsyncElements;
using kesto::ipc_engine::utils::CommunicationElements;

constexpr const char* kServeVariable = "KESTO_BENCH_IPC_SERVE";
constexpr std::size_t k64MB = std::size_t{64} << 20;

int serve(int argc, char** argv) {
  const std::vector<std::string> names(argv, argv + argc);
  auto channel = CommunicationElements::create_from_command_line_arguments({names.begin(), names.begin() + 5});
  auto async = AsyncElements::create_from_command_line_arguments({names[5], names[6]});
  if (!channel || !async) return 1;
  int idle_waits = 0;
  while (idle_waits < 2) {
    if ((*channel)->wait_for_job()) {
      // The reply is the request with its first byte changed, left in place.
      (*channel)->operate_on_buffer([](char* buffer) {
        buffer[0] = 'R';
        return true;
      });
      (*channel)->signal_processing_finished();
    } else {
      idle_waits = (*async)->host_heartbeat_happened() ? 0 : idle_waits + 1;
    }
  }
  return 0;
}

kesto::ipc_engine::worker_manager::Interface* manager = nullptr;
std::vector<char> reply_copy;
std::size_t reply_size = 0;

void read_reply(char* buffer) {
  if (reply_size > 0) std::memcpy(reply_copy.data(), buffer, reply_size);
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<char> request(size, 'x');
  reply_copy.assign(size, 0);
  reply_size = size;
  for (auto _ : state) {
    if (!manager->raw_remote_call(size ? request.data() : nullptr, size, read_reply, nullptr)) {
      state.SkipWithError("remote call failed");
      break;
    }
    benchmark::DoNotOptimize(reply_copy.data());
  }
  if (size > 0 && reply_copy[0] != 'R') state.SkipWithError("reply not seen");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(0)->Arg(k64MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<char> from(size, 'x');
  std::vector<char> to(size, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(k64MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kServeVariable) && argc >= 7) return serve(argc, argv);

  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  setenv(kServeVariable, "1", 1);
  kesto::ipc_engine::worker_manager::Interface host;
  manager = &host;
  if (!host.plugin_started(self, false)) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  host.plugin_stopped();
  return 0;
}
