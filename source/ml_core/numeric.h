// Small numeric helpers for sampling and sizing.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include <fmt/ostream.h>

namespace kesto::ml_core {

// Entry `index` (0..255, not checked) of the low-discrepancy offset table for
// `base` 2, 3, 5 or 7: the radical inverse of index + 1 in that base, as the
// incremental Halton update computes it. Other bases: std::invalid_argument;
// an index outside 0..255: std::out_of_range.
double sample_offset_table(int base, int index);

// One uniform draw from [1, upper] by a Mersenne Twister seeded from the
// clock; the first argument is not used. std::invalid_argument when upper < 1.
int random_int_time_seeded(int ignored, int upper);

// Maps value from [in_low, in_high] onto [out_low, out_high], limited to it.
double remap_clamped(double in_low, double in_high, double out_low, double out_high, double value);

// The first value in [0, 1) drawn from a Mersenne Twister seeded with `seed`.
float uniform_from_seed(uint32_t seed);

// Aspect-preserving target sizes: the shorter (fit_short_side) or longer
// (fit_long_side) source side becomes `target`, then both results are rounded
// down to a multiple of `multiple`. A zero source side leaves the outputs
// untouched and reports on standard error; a zero multiple and negative sides
// are refused with std::invalid_argument, a result beyond int with
// std::out_of_range.
void fit_short_side(int source_width, int source_height, int target, int multiple, int* new_width,
                    int* new_height);
void fit_long_side(int source_width, int source_height, int target, int multiple, int* new_width,
                   int* new_height);

// Every integer from `from` to `to`, both included, in that direction.
std::vector<int> inclusive_range(int from, int to);

// Overlapping runs of indices going up from a start index and down from it
// to 0; neighbouring runs share their boundary index.
class IndexRunPlan {
 public:
  // `step` must be at least 1 (std::invalid_argument otherwise).
  IndexRunPlan(int count, int start, int step);

  std::vector<std::vector<int>> get_forward_runs() const { return forward_runs; }
  std::vector<std::vector<int>> get_backward_runs() const { return backward_runs; }
  // Backward runs first, then forward runs.
  std::vector<std::vector<int>> get_all_runs() const;

  friend std::ostream& operator<<(std::ostream& out, const IndexRunPlan& plan);

 private:
  std::vector<std::vector<int>> forward_runs;
  std::vector<std::vector<int>> backward_runs;
  int start_index = 0;
};

std::ostream& operator<<(std::ostream& out, const IndexRunPlan& plan);

}  // namespace kesto::ml_core

template <>
struct fmt::formatter<kesto::ml_core::IndexRunPlan> : fmt::ostream_formatter {};
