// A small, independent model of the content hash's byte rule, for working
// out expected node hashes in tests: four lanes, each byte taken as a signed
// value, h = h * m + b with m = 31, 47, 59, 89; a character mixes the four
// first outputs of mt19937 seeded with it.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "ml_core/kesto_hash.h"

namespace kesto::testing {

struct ReferenceHash {
  uint64_t lane[4] = {0, 0, 0, 0};

  ReferenceHash& bytes(const void* data, std::size_t length) {
    static const uint64_t multiplier[4] = {31, 47, 59, 89};
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
      const int64_t b = static_cast<signed char>(p[i]);
      for (int k = 0; k < 4; ++k) lane[k] = lane[k] * multiplier[k] + static_cast<uint64_t>(b);
    }
    return *this;
  }
  template <class T>
  ReferenceHash& value(T v) {
    return bytes(&v, sizeof(v));
  }
  ReferenceHash& hash(const ReferenceHash& other) {
    for (int k = 0; k < 4; ++k) value(other.lane[k]);
    return *this;
  }
  ReferenceHash& hash(const ml_core::KestoHash& other) {
    ReferenceHash r;
    r.lane[0] = other.h0;
    r.lane[1] = other.h1;
    r.lane[2] = other.h2;
    r.lane[3] = other.h3;
    return hash(r);
  }
  ReferenceHash& chars(const std::string& text) {
    for (char c : text) {
      std::mt19937 twister(static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c))));
      ReferenceHash r;
      for (auto& l : r.lane) l = static_cast<uint32_t>(twister());
      hash(r);
    }
    return *this;
  }

  bool operator==(const ml_core::KestoHash& h) const {
    return lane[0] == h.h0 && lane[1] == h.h1 && lane[2] == h.h2 && lane[3] == h.h3;
  }
};

}  // namespace kesto::testing
