// The container reader on arbitrary bytes: it must never crash, hang or read
// outside the buffer, must leave a refused buffer untouched, and must never
// produce more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "container_masking.h"
#include "logsink/logger.h"
#include "models/payload_scrambler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesto;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<char> bytes(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  if (mode & 2 && bytes.size() >= 16) {
    uint32_t seed;
    std::memcpy(&seed, bytes.data(), 4);
    const ml_core::MagicNumbers magic = ml_core::generate_magic_numbers(seed);
    std::memcpy(bytes.data(), magic.data(), 16);
  }
  if (mode & 1) fuzz::apply_masking(bytes, true);

  const std::vector<char> input = bytes;
  const bool ok = ml_core::deobfuscate_payload(bytes, fuzz::kKey);
  if (!ok && bytes != input) __builtin_trap();
  if (ok && bytes.size() > input.size()) __builtin_trap();
  return 0;
}
