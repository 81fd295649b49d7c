// The largest kernel the filters take. A longer kernel than any image side
// averages mostly padding, and its weights alone would be gigabytes for the
// largest 32-bit sizes; graphs that ask for one are refused when built.
#pragma once

namespace kesto::ml_core {

constexpr int kLargestFilterSize = 65535;

}  // namespace kesto::ml_core
