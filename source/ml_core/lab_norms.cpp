/*
 * Compares two sets of Lab constants field by field, exactly.
 */
#include "ml_core/lab_norms.h"

namespace kesto::ml_core {

bool LAB_NORMS::operator==(const LAB_NORMS& other) const {
  return l_norm == other.l_norm && l_cent == other.l_cent && ab_norm == other.ab_norm;
}

}  // namespace kesto::ml_core
