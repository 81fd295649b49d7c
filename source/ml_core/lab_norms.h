// The Lab normalisation constants of colour conversions.
#pragma once

namespace kesto::ml_core {

struct LAB_NORMS {
  double l_norm = 0.0;
  double l_cent = 0.0;
  double ab_norm = 0.0;

  // Plain == per field, so a NaN never compares equal.
  bool operator==(const LAB_NORMS& other) const;
};

}  // namespace kesto::ml_core
