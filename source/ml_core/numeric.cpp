/*
 * Numeric helpers for sampling and resizing. Four offset tables are computed at compile time with
 * an incremental update and read through a range-checked lookup. The resizing pair scales one side
 * to a target and rounds both sides down to a multiple, after shared argument checks. IndexRunPlan
 * covers the indices 0 to count - 1 with overlapping runs that walk outward from a clamped start,
 * built with inclusive_range.
 */
#include "ml_core/numeric.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>

#include "logsink/logger.h"

namespace kesto::ml_core {
namespace {

// Entries per base; sample_offset_table refuses any index outside 0 to 255.
constexpr int kTableLength = 256;
using OffsetTable = std::array<double, kTableLength>;

// The incremental Halton-Smith update; its values differ from the exactly
// rounded radical inverse in the last bits, and those bits are what
// multi-sample results were made with.
constexpr OffsetTable haltonTable(int base) {
  OffsetTable table{};
  const double inv_base = 1.0 / base;
  double x = 0.0;
  for (int i = 0; i < kTableLength; ++i) {
    // r is the room left below 1. If 1/base fits, x just grows; otherwise the loop finds the digit
    // that carries. Base 2: 0.5 fits, then x becomes 0.5 + (0.5 + 0.25 - 1) = 0.25, then 0.75, so
    // the table starts 0.5, 0.25, 0.75.
    const double r = 1.0 - x - 1e-10;
    if (inv_base < r) {
      x = x + inv_base;
    } else {
      double h = inv_base;
      double hh = 0.0;
      do {
        hh = h;
        h = h * inv_base;
      } while (!(h < r));
      x += hh + h - 1.0;  // grouped as the update adds it
    }
    table[i] = x;
  }
  return table;
}

constexpr OffsetTable kBase2 = haltonTable(2);
constexpr OffsetTable kBase3 = haltonTable(3);
constexpr OffsetTable kBase5 = haltonTable(5);
constexpr OffsetTable kBase7 = haltonTable(7);

// Rounds both sides down to the multiple, so 341 with multiple 8 becomes 336.
void fitRound(int multiple, int* new_width, int* new_height) {
  *new_width = *new_width - *new_width % multiple;
  *new_height = *new_height - *new_height % multiple;
}

// A fitted side as an int; sides that do not fit one are refused.
int fittedSide(double side) {
  // The negated test also refuses NaN; the cast then truncates toward zero.
  if (!(side <= static_cast<double>(std::numeric_limits<int>::max()))) {
    Logging::logger.log(4, "fitted side {} out of range", side);
    throw std::out_of_range("fitted size out of range");
  }
  return static_cast<int>(side);
}

bool fitArgumentsUsable(int source_width, int source_height, int target, int multiple) {
  if (source_width < 0 || source_height < 0 || target < 0) {
    Logging::logger.log(4, "sides {} x {} and target {} must not be negative", source_width, source_height, target);
    throw std::invalid_argument("negative side");
  }
  if (multiple == 0) {
    Logging::logger.log(4, "{}", "multiple must not be 0");
    throw std::invalid_argument("multiple must not be 0");
  }
  // Zero sides leave the outputs untouched and only print a message; the throwing checks above run
  // first.
  if (source_width == 0 || source_height == 0) {
    std::cerr << "Invalid original dimensions!" << std::endl;
    return false;
  }
  return true;
}

}  // namespace

double sample_offset_table(int base, int index) {
  if (index < 0 || index >= kTableLength) {
    Logging::logger.log(4, "sample offset index {} outside 0..{}", index, kTableLength - 1);
    throw std::out_of_range("sample offset index out of range");
  }
  // The index is checked before the base, so a bad index throws std::out_of_range whatever the
  // base.
  switch (base) {
    case 2: return kBase2[static_cast<size_t>(index)];
    case 3: return kBase3[static_cast<size_t>(index)];
    case 5: return kBase5[static_cast<size_t>(index)];
    case 7: return kBase7[static_cast<size_t>(index)];
    default: throw std::invalid_argument("not implemented");
  }
}

int random_int_time_seeded(int, int upper) {
  // The draws start at 1 whatever the first argument says.
  if (upper < 1) {
    Logging::logger.log(4, "random range 1..{} is empty", upper);
    throw std::invalid_argument("upper bound below 1");
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The seed is the microsecond clock times 1000, cut to 32 bits, so calls in the same microsecond
  // return the same number.
  std::mt19937 engine(static_cast<uint32_t>(static_cast<uint64_t>(micros) * 1000u));
  std::uniform_int_distribution<int> distribution(1, upper);
  return distribution(engine);
}

double remap_clamped(double in_low, double in_high, double out_low, double out_high, double value) {
  // Example: mapping 0 to 10 onto 0 to 100 takes 15 to 150, which the min clamps to 100.
  double result = out_low + (out_high - out_low) * ((value - in_low) / (in_high - in_low));
  result = std::min(result, out_high);
  result = std::max(result, out_low);
  return result;
}

float uniform_from_seed(uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> distribution(0.0, 1.0);
  return static_cast<float>(distribution(engine));
}

void fit_short_side(int source_width, int source_height, int target, int multiple, int* new_width,
                    int* new_height) {
  if (!fitArgumentsUsable(source_width, source_height, target, multiple)) return;
  // Example: 640 x 480 with target 256 and multiple 8 sets height 256 and width 341.33, truncated
  // to 341 and rounded to 336. A square source takes the else branch.
  if (source_height < source_width) {
    *new_height = target;
    *new_width = fittedSide(static_cast<double>(source_width) / source_height * target);
  } else {
    *new_width = target;
    *new_height = fittedSide(static_cast<double>(source_height) / source_width * target);
  }
  fitRound(multiple, new_width, new_height);
}

void fit_long_side(int source_width, int source_height, int target, int multiple, int* new_width,
                   int* new_height) {
  if (!fitArgumentsUsable(source_width, source_height, target, multiple)) return;
  // Example: 640 x 480 with target 256 sets width 256 and height 256 / 1.333 = 192.
  if (source_height < source_width) {
    *new_width = target;
    *new_height = fittedSide(target / (static_cast<double>(source_width) / source_height));
  } else {
    *new_height = target;
    *new_width = fittedSide(target / (static_cast<double>(source_height) / source_width));
  }
  fitRound(multiple, new_width, new_height);
}

std::vector<int> inclusive_range(int from, int to) {
  std::vector<int> range;
  // 64-bit arithmetic keeps the count and loop counter from overflowing near the int limits. Both
  // ends are included, so (3, 1) gives {3, 2, 1}.
  range.reserve(static_cast<size_t>(std::abs(static_cast<int64_t>(to) - from)) + 1);
  if (from <= to) {
    for (int64_t i = from; i <= to; ++i) range.push_back(static_cast<int>(i));
  } else {
    for (int64_t i = from; i >= to; --i) range.push_back(static_cast<int>(i));
  }
  return range;
}

IndexRunPlan::IndexRunPlan(int count, int start, int step) {
  if (step < 1) {
    Logging::logger.log(4, "index run step {} is below 1", step);
    throw std::invalid_argument("index run step must be at least 1");
  }
  // Example: count 10, start 4, step 3 gives forward runs 4..7 and 7..9 and backward runs 4..1 and
  // 1..0, so neighbouring runs share an end index. With count 0, both lists stay empty.
  const int last = count - 1;
  const int limited = std::min(last, start);
  start_index = std::max(limited, 0);
  // Bounds in 64 bits: start + step may pass the int range.
  const int64_t s = start_index;

  if (start_index < count) {
    // A negative start counts from 0; counting from the start itself would
    // make runs past the last index.
    const int64_t first = std::max(start, 0);
    // A start beyond the last index makes count - first negative, so runs is not positive and no
    // forward run is made; the backward runs then start at the last index.
    const auto runs = static_cast<int64_t>(std::ceil(static_cast<double>(count - first) / step));
    for (int64_t k = 0; k < runs; ++k) {
      const int64_t from = s + k * step;
      const int64_t to = std::min<int64_t>(last, s + (k + 1) * step);
      forward_runs.push_back(inclusive_range(static_cast<int>(from), static_cast<int>(to)));
    }
  }
  // Backward runs exist only when the clamped start is above 0.
  if (limited > 0) {
    const int64_t runs = s / step + 1;
    for (int64_t k = 0; k < runs; ++k) {
      const int64_t from = s - k * step;
      const int64_t to = std::max<int64_t>(s - (k + 1) * step, 0);
      backward_runs.push_back(inclusive_range(static_cast<int>(from), static_cast<int>(to)));
    }
  }
}

std::vector<std::vector<int>> IndexRunPlan::get_all_runs() const {
  // Backward runs come first and forward runs after, so the start index heads the first run of
  // each group.
  std::vector<std::vector<int>> all = backward_runs;
  all.insert(all.end(), forward_runs.begin(), forward_runs.end());
  return all;
}

namespace {

void printRuns(std::ostream& out, const std::vector<std::vector<int>>& runs) {
  for (const auto& run : runs) {
    for (int index : run) out << index << " ";
    out << "\n";
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const IndexRunPlan& plan) {
  out << "forward:\n";
  printRuns(out, plan.forward_runs);
  out << "backward:\n";
  printRuns(out, plan.backward_runs);
  return out;
}

}  // namespace kesto::ml_core
