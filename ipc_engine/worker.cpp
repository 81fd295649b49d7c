/*
 * Runs the worker's side of the channel. startup splits the seven arguments into five names for
 * the channel (argument 0 among them) and two for the async block, opens both, and wires the
 * response logic's cancel, progress, cancel-reset and reply-reservation hooks to them. main_loop
 * then waits for jobs and hands each to process_a_job, which runs the logic on the data buffer
 * under the memory mutex and only then signals the host. Idle time grows only across empty waits
 * in which no heartbeat was seen.
 */
#include "ipc_engine/worker.h"

#include <chrono>
#include <random>
#include <utility>

#include "logsink/logger.h"

namespace kesto::ipc_engine::worker {

namespace {
using Logging::logger;
constexpr int kArgumentCount = 7;
}  // namespace

std::vector<std::string> get_object_names(int argc, char** argv) {
  std::vector<std::string> names;
  // A null entry becomes an empty name, so the count check in startup still sees every argument;
  // argc of 0 or less gives no names.
  for (int i = 0; i < argc; ++i) names.emplace_back(argv[i] ? argv[i] : "");
  return names;
}

std::string random_string(unsigned long n) {
  // One engine per thread, seeded once, so threads share no generator state.
  thread_local std::mt19937 engine{std::random_device{}()};
  // 0 to 61 indexes the 62 characters of alphanum, each equally likely.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string text(n, '0');
  for (auto& c : text) c = utils::alphanum[pick(engine)];
  return text;
}

Worker::Worker(std::shared_ptr<ResponseLogic> logic, utils::Timings worker_timings)
    : response_logic(std::move(logic)), timings(worker_timings) {}

// The logic's hooks hold their own pointer to the async block, so resetting async here does not
// destroy it while response_logic still holds those hooks.
Worker::~Worker() {
  async.reset();
  channel.reset();
  response_logic.reset();
}

bool Worker::startup(int argc, char** argv) {
  const auto names = get_object_names(argc, argv);
  if (names.size() != kArgumentCount) {
    logger.log(Logging::err, "The worker needs {} arguments, got {}.", kArgumentCount, names.size());
    return false;
  }
  // Names 0 to 4, argument 0 included; names 5 and 6 go to the async block below.
  auto opened_channel = utils::CommunicationElements::create_from_command_line_arguments({names.begin(), names.begin() + 5});
  if (!opened_channel) {
    logger.log(Logging::err, "{}", "Connecting to system objects failed, closing down worker.");
    return false;
  }
  channel = std::move(*opened_channel);
  auto opened_async = utils::AsyncElements::create_from_command_line_arguments({names[5], names[6]});
  if (!opened_async) {
    logger.log(Logging::err, "{}", "Connecting to hearbeat system objects failed, closing down worker.");
    return false;
  }
  async = std::move(*opened_async);
  // A copy captured by each hook keeps the block alive for as long as the hook exists.
  std::shared_ptr<utils::AsyncElements> block = async;
  response_logic->job_cancel_query = [block](bool* cancelled) { return block->is_job_cancelled(cancelled); };
  response_logic->progress_report = [block](unsigned long long done, unsigned long long total) {
    block->set_progress(done, total);
  };
  response_logic->cancel_reset = [block] { block->reset_cancellation(); };
  const int data_buffer = channel->data_buffer_descriptor();
  // Shared by every reply, so pages reserved for one reply are walked again only for a larger one.
  auto reserved = std::make_shared<utils::ReservedPages>();
  response_logic->reserve_reply = [data_buffer, reserved](char* buffer, unsigned long long size) {
    return reserved->ensure(buffer, size, data_buffer);
  };
  return true;
}

int Worker::main_loop() {
  // With the defaults (5000 ms waits, 10000 ms limit), two empty waits in a row without a
  // heartbeat end the loop.
  const auto wait = timings.job_wait;
  std::chrono::milliseconds idle{0};
  while (idle < timings.idle_limit) {
    // Cleared before every wait so that a cancellation meant for the last job cannot stop the next
    // one.
    async->reset_cancellation();
    if (channel->wait_for_job(wait)) {
      logger.log(Logging::info, "{}", "Worker got a processing request.");
      if (!process_a_job()) {
        logger.log(Logging::err, "{}", "Failed processing a job.");
        // Without the data buffer no job can be answered: end, so that the
        // host starts a fresh worker instead of reading a stale buffer.
        if (job_unanswerable) return 1;
      }
    } else {
      // A job leaves idle unchanged; only a heartbeat seen after an empty wait sets it back to
      // zero.
      idle = async->host_heartbeat_happened() ? std::chrono::milliseconds(0) : idle + wait;
      // Whole seconds, rounded down: 7500 ms gives 7.
      idle_seconds = static_cast<int>(idle.count() / 1000);
      logger.log(Logging::info, "{}", "Worker did not get a job. ");
    }
  }
  logger.log(Logging::info, "{}", "Plugin is idle, going to shut down the process.");
  return 0;
}

bool Worker::process_a_job() {
  std::shared_ptr<ResponseLogic> logic = response_logic;
  bool answered = false;
  const bool reached = channel->operate_on_buffer([logic, &answered](char* buffer) {
    try {
      answered = logic->get_message_put_reply(buffer);
    } catch (...) {
      // The logic answers every failure itself; anything left must not end
      // the worker while it holds the memory mutex.
      answered = false;
    }
    return answered;
  });
  if (!reached || !answered) {
    // The buffer could not be reached, or not even an error reply could be
    // written: signalling would hand the host its own request as the reply.
    job_unanswerable = true;
    return false;
  }
  // Reached only once a reply sits in the buffer.
  if (!channel->signal_processing_finished()) {
    logger.log(Logging::err, "{}", "Signaling that processing was finished failed: ");
    return false;
  }
  return true;
}

}  // namespace kesto::ipc_engine::worker
