/*
 * Builds index entries and slices with their defaults, and compares two entries by kind first,
 * then by the one field that kind fills; the other fields keep their defaults.
 */
#include "ml_core/kesto_index.h"

#include <exception>

#include "logsink/logger.h"

namespace kesto::ml_core {

namespace {
constexpr int64_t kSliceMax = 2147483647;
constexpr int64_t kSliceMin = -2147483648LL;
}  // namespace

Slice::Slice(std::optional<int64_t> start_arg, std::optional<int64_t> stop_arg, std::optional<int64_t> step_arg) {
  step = step_arg.value_or(1);
  const bool backwards = step < 0;
  // The defaults are the 32-bit int limits: given only a step of -2, the slice is start
  // 2147483647, stop -2147483648; a step of 0 counts as forward and gets 0 and 2147483647.
  start = start_arg.value_or(backwards ? kSliceMax : 0);
  stop = stop_arg.value_or(backwards ? kSliceMin : kSliceMax);
}

KestoIndex::KestoIndex(int64_t value) : integer(value), kind(INTEGER_KIND) {}
KestoIndex::KestoIndex(Slice value) : slice(value), kind(SLICE_KIND) {}
KestoIndex::KestoIndex(std::shared_ptr<ops::BaseOp> value) : node(std::move(value)), kind(NODE_KIND) {}

bool KestoIndex::operator==(const KestoIndex& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case NONE_KIND:
      return true;
    case SLICE_KIND:
      return slice.start == other.slice.start && slice.stop == other.slice.stop && slice.step == other.slice.step;
    case INTEGER_KIND:
      return integer == other.integer;
    case NODE_KIND:
      return false;
    // A kind outside the four logs and throws std::exception.
    default:
      Logging::logger.log(4, "{}", "not implemented");
      throw std::exception();
  }
}

}  // namespace kesto::ml_core
