#include "ipc_engine/utils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "logsink/logger.h"

namespace kesto::ipc_engine::utils {
namespace {

using Logging::logger;

constexpr int kNameAttempts = 16;

// The object must be ours and exactly as large as the protocol says, so that a
// planted or resized object is never used.
bool object_is_ours(int descriptor, int size) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0) return false;
  // Nobody but the owner may read or write what crosses the channel.
  return info.st_uid == geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
         info.st_size == static_cast<off_t>(size);
}

bool parse_milliseconds(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 9) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// Unlocks (and unmaps a mapping made for this access alone) on every way out
// of a buffer access, also when the action throws.
class BufferAccess {
 public:
  BufferAccess(pthread_mutex_t* mutex, char* address, bool mapped_for_access)
      : mutex_(mutex), address_(address), mapped_for_access_(mapped_for_access) {}
  ~BufferAccess() {
    if (mutex_) {
      unmap();
      pthread_mutex_unlock(mutex_);
    }
  }
  BufferAccess(const BufferAccess&) = delete;
  BufferAccess& operator=(const BufferAccess&) = delete;

  char* data() const { return address_; }

  // Ends the access; false when the mutex was not ours to release.
  bool finish() {
    unmap();
    const int rc = pthread_mutex_unlock(mutex_);
    mutex_ = nullptr;
    return rc == 0;
  }

 private:
  void unmap() {
    if (mapped_for_access_) munmap(address_, kDataBufferSize);
  }

  pthread_mutex_t* mutex_;
  char* address_;
  bool mapped_for_access_;
};

bool lock_memory_mutex(pthread_mutex_t* mutex) {
  const int rc = pthread_mutex_lock(mutex);
  switch (rc) {
    case 0:
      return true;
    case EDEADLK:
      logger.log(Logging::err, "{}", "The current thread already owns the mutex.");
      break;
    case EINVAL:
      logger.log(Logging::err, "{}", "Shared mutex was not properly created:");
      break;
    case EAGAIN:
      logger.log(Logging::err, "{}",
                 "The mutex could not be acquired because the maximum number of recursive locks for mutex has been "
                 "exceeded.");
      break;
    case ETIMEDOUT:
      logger.log(Logging::err, "{}", "Plugin process hang up processing the data.");
      break;
    case EOWNERDEAD:
      // The previous owner died inside an access, so the buffer may hold a
      // half-written message: refuse this access, but leave the mutex usable.
      logger.log(Logging::err, "{}", "Plugin shared memory mutex mutex was abandoned, which should never happen.");
      pthread_mutex_consistent(mutex);
      pthread_mutex_unlock(mutex);
      break;
    default:
      break;
  }
  return false;
}

// Where an access finds the buffer: the caller's lasting mapping, or else a
// mapping of the descriptor made for this access alone.
struct BufferSource {
  char* mapped;
  int descriptor;
  int protection;
  ReservedPages* reserved = nullptr;
};

// The reading access and the writing ones (copy, operate) log their failures
// in slightly different words.
enum class AccessKind { read, write };

// One access: lock the memory mutex, find the buffer, act on it, let go.
template <typename Act>
bool access_buffer(pthread_mutex_t* memory_mutex, const BufferSource& source, AccessKind kind, Act act) {
  if (!lock_memory_mutex(memory_mutex)) return false;
  char* address = source.mapped;
  if (!address) {
    address = static_cast<char*>(map_data_buffer(source.descriptor, source.protection));
    if (!address) {
      if (kind == AccessKind::read) {
        logger.log(Logging::err, "{}", "Error getting pointer to shared memory.");
      } else {
        logger.log(Logging::err, "Error getting pointer to shared memory: {}", GetLastErrorStdStr());
      }
      pthread_mutex_unlock(memory_mutex);
      return false;
    }
  }
  BufferAccess access(memory_mutex, address, source.mapped == nullptr);
  act(access.data());
  if (!access.finish()) {
    logger.log(Logging::err, "{}",
               kind == AccessKind::read ? "Tried to release memory mutex which was not owned."
                                        : "Tried to release mutex which was not owned.");
    return false;
  }
  return true;
}

// Reserves the pages under the first `size` bytes, then has `write` fill
// them, all under the memory mutex. A copy and a message built in place take
// the same road.
template <typename Write>
bool write_bytes(unsigned long long size, pthread_mutex_t* memory_mutex, const BufferSource& source, Write write) {
  if (size > kDataBufferSize) {
    logger.log(Logging::err, "Request of {} bytes does not fit the data buffer of {} bytes.", size, kDataBufferSize);
    return false;
  }
  bool written = false;
  const bool accessed = access_buffer(memory_mutex, source, AccessKind::write, [&](char* buffer) {
    const bool reserved = source.reserved ? source.reserved->ensure(buffer, size, source.descriptor)
                                          : ensure_pages(buffer, size, source.descriptor);
    if (!reserved) return;
    written = write(buffer);
  });
  return accessed && written;
}

bool copy_bytes(const char* data, unsigned long long size, pthread_mutex_t* memory_mutex,
                const BufferSource& source) {
  if (data == nullptr && size > 0 && size <= kDataBufferSize) {
    logger.log(Logging::err, "{}", "Request of no data with a non-zero size.");
    return false;
  }
  return write_bytes(size, memory_mutex, source, [&](char* buffer) {
    if (size > 0) std::memcpy(buffer, data, static_cast<std::size_t>(size));
    return true;
  });
}

BufferSource per_access(int descriptor, int protection) { return {nullptr, descriptor, protection}; }

BufferSource lasting(char* buffer, int descriptor = -1, ReservedPages* reserved = nullptr) {
  return {buffer, descriptor, 0, reserved};
}

}  // namespace

Timings Timings::from_environment() {
  Timings timings;
  const char* value = std::getenv(kTimingsVariable);
  if (!value || !*value) return timings;
  Timings parsed;
  std::stringstream stream(value);
  std::string item;
  while (std::getline(stream, item, ',')) {
    const auto equals = item.find('=');
    long long number = 0;
    if (equals == std::string::npos || !parse_milliseconds(item.substr(equals + 1), &number)) {
      logger.log(Logging::warn, "Ignoring malformed {}: {}", kTimingsVariable, value);
      return timings;
    }
    const std::string key = item.substr(0, equals);
    if (key == "job_wait_ms") {
      parsed.job_wait = std::chrono::milliseconds(number);
    } else if (key == "reply_slice_ms") {
      parsed.reply_slice = std::chrono::milliseconds(number);
    } else if (key == "reply_slices" && number > 0) {
      parsed.reply_slices = static_cast<int>(number);
    } else if (key == "heartbeat_ms") {
      parsed.heartbeat_period = std::chrono::milliseconds(number);
    } else if (key == "idle_limit_ms") {
      parsed.idle_limit = std::chrono::milliseconds(number);
    } else if (key == "cancel_grace_ms") {
      parsed.cancel_grace = std::chrono::milliseconds(number);
    } else {
      logger.log(Logging::warn, "Ignoring malformed {}: {}", kTimingsVariable, value);
      return timings;
    }
  }
  return parsed;
}

std::string Timings::to_environment_value() const {
  return "job_wait_ms=" + std::to_string(job_wait.count()) + ",reply_slice_ms=" + std::to_string(reply_slice.count()) +
         ",reply_slices=" + std::to_string(reply_slices) + ",heartbeat_ms=" + std::to_string(heartbeat_period.count()) +
         ",idle_limit_ms=" + std::to_string(idle_limit.count()) +
         ",cancel_grace_ms=" + std::to_string(cancel_grace.count());
}

int create_shared_memory(std::string name, int size) {
  const int descriptor = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (descriptor < 0) return -1;
  int failure = 0;
  if (ftruncate(descriptor, size) != 0) {
    failure = errno;
  } else if (!object_is_ours(descriptor, size)) {
    failure = EACCES;
  }
  if (failure != 0) {
    // Created exclusively above, so the name is ours to remove.
    close(descriptor);
    shm_unlink(name.c_str());
    errno = failure == EEXIST ? EIO : failure;
    return -1;
  }
  return descriptor;
}

int open_shared_memory(std::string name, int size) {
  const int descriptor = shm_open(name.c_str(), O_RDWR, S_IRUSR | S_IWUSR);
  if (descriptor < 0) return -1;
  if (!object_is_ours(descriptor, size)) {
    close(descriptor);
    errno = EACCES;
    return -1;
  }
  return descriptor;
}

int create_unique_shared_memory(const std::string& prefix, int size, std::string* name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string random = generate_random_string(kObjectNameRandomChars);
    *name = "/" + prefix + random;
    if (random.size() != kObjectNameRandomChars) return -1;
    const int descriptor = create_shared_memory(*name, size);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

bool init_mutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc == 0) {
    rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (rc != 0) {
    logger.log(Logging::err, "Could not initialize the mutex, the error is: {}", rc);
    return false;
  }
  return true;
}

bool init_conditional_variable(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  int rc = pthread_condattr_init(&attributes);
  if (rc == 0) {
    rc = pthread_condattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_condattr_setclock(&attributes, CLOCK_REALTIME);
    if (rc == 0) rc = pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (rc != 0) {
    logger.log(Logging::err, "Could not initialize a conditional variable, the error is: {}", rc);
    return false;
  }
  return true;
}

int lock_flag_mutex(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_lock(mutex);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
  return rc;
}

std::string GetLastErrorStdStr() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string();
}

std::string generate_random_string(unsigned int length) {
  std::string out;
  out.reserve(length);
  unsigned char pool[64];
  while (out.size() < length) {
    const ssize_t got = getrandom(pool, sizeof(pool), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    for (ssize_t i = 0; i < got && out.size() < length; ++i) {
      // 248 = 4 * 62: rejecting the top bytes keeps every character equally likely.
      if (pool[i] < 248) out.push_back(alphanum[pool[i] % 62]);
    }
  }
  return out;
}

char get_random_char() {
  const std::string one = generate_random_string(1);
  return one.empty() ? alphanum[0] : one[0];
}

namespace {
// Off only in tests, which take the road of kernels that cannot populate.
std::atomic<bool> populate_write_allowed{true};

bool refuse_pages(unsigned long long size, int error) {
  logger.log(Logging::err, "Shared memory cannot hold a message of {} bytes: {}", size, std::strerror(error));
  return false;
}
}  // namespace

void allow_populate_write(bool allowed) { populate_write_allowed.store(allowed); }

bool ensure_pages(char* buffer, unsigned long long size, int descriptor) {
  if (size == 0) return true;
  if (size > kDataBufferSize) return false;
  // The object was only sized with ftruncate: a page that the shared-memory
  // file system cannot supply (a small /dev/shm) would end the process with
  // SIGBUS on first touch. Reserving reports that as an error instead, and
  // only for the pages this message needs.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t first = start & ~(page - 1);
  const uintptr_t end = (start + static_cast<uintptr_t>(size) + page - 1) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  if (populate_write_allowed.load()) {
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return true;
    if (errno != EINVAL) return refuse_pages(size, errno);
  }
#endif
  // Kernels before 5.14 cannot populate a mapping: allocate the object's
  // blocks under the message instead (the buffer maps the object from its
  // start), which fails with ENOSPC where touching them would raise SIGBUS.
  // Pages already there keep their bytes.
  if (descriptor < 0) {
    logger.log(Logging::err, "{}", "Shared memory pages cannot be reserved on this kernel.");
    return false;
  }
  int rc;
  do {
    rc = fallocate(descriptor, 0, 0, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return refuse_pages(size, errno);
  return true;
}

bool ReservedPages::ensure(char* buffer, unsigned long long size, int descriptor) {
  if (size <= reserved_) return true;
  if (!ensure_pages(buffer, size, descriptor)) return false;
  reserved_ = size;
  return true;
}

void* map_data_buffer(int descriptor, int protection) {
  void* address = mmap(nullptr, kDataBufferSize, protection, MAP_SHARED, descriptor, 0);
  return address == MAP_FAILED ? nullptr : address;
}

bool retrieve_data_from_shared_memory_impl(std::function<void(char*)> reader, pthread_mutex_t* memory_mutex,
                                           int descriptor) {
  return access_buffer(memory_mutex, per_access(descriptor, PROT_READ), AccessKind::read, std::move(reader));
}

bool retrieve_data_from_shared_memory_impl(std::function<void(char*)> reader, pthread_mutex_t* memory_mutex,
                                           char* buffer) {
  return access_buffer(memory_mutex, lasting(buffer), AccessKind::read, std::move(reader));
}

bool copy_data_to_shared_memory_impl(const char* data, unsigned long long size, pthread_mutex_t* memory_mutex,
                                     int descriptor) {
  return copy_bytes(data, size, memory_mutex, per_access(descriptor, PROT_WRITE));
}

bool copy_data_to_shared_memory_impl(const char* data, unsigned long long size, pthread_mutex_t* memory_mutex,
                                     char* buffer, int descriptor, ReservedPages* reserved) {
  return copy_bytes(data, size, memory_mutex, lasting(buffer, descriptor, reserved));
}

bool copy_data_to_shared_memory_impl(const flatbuffers::FlatBufferBuilder& builder, pthread_mutex_t* memory_mutex,
                                     int descriptor) {
  return copy_bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize(), memory_mutex,
                    per_access(descriptor, PROT_WRITE));
}

bool copy_data_to_shared_memory_impl(const flatbuffers::FlatBufferBuilder& builder, pthread_mutex_t* memory_mutex,
                                     char* buffer, int descriptor, ReservedPages* reserved) {
  return copy_bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize(), memory_mutex,
                    lasting(buffer, descriptor, reserved));
}

bool write_to_shared_memory_impl(unsigned long long size, const std::function<bool(char*)>& write,
                                 pthread_mutex_t* memory_mutex, char* buffer, int descriptor,
                                 ReservedPages* reserved) {
  return write_bytes(size, memory_mutex, lasting(buffer, descriptor, reserved), write);
}

// The operation's own result does not matter to the access.
bool operate_on_buffer_impl(std::function<bool(char*)> operation, pthread_mutex_t* memory_mutex, int descriptor) {
  return access_buffer(memory_mutex, per_access(descriptor, PROT_READ | PROT_WRITE), AccessKind::write,
                       [&](char* buffer) { operation(buffer); });
}

bool operate_on_buffer_impl(std::function<bool(char*)> operation, pthread_mutex_t* memory_mutex, char* buffer) {
  return access_buffer(memory_mutex, lasting(buffer), AccessKind::write, [&](char* start) { operation(start); });
}

}  // namespace kesto::ipc_engine::utils
