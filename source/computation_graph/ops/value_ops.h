// Graph-building classes of the value nodes. Each constructor builds one
// node and leaves the object as a handle that holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "computation_graph/ops/base_op.h"

namespace kesto::ops {

class NoneOp : public BaseOp {
 public:
  NoneOp();
};

class FromIntOp : public BaseOp {
 public:
  explicit FromIntOp(int val);
};

class FromBoolOp : public BaseOp {
 public:
  explicit FromBoolOp(bool value_bool);
};

class FromFloatOp : public BaseOp {
 public:
  explicit FromFloatOp(float value_float);
};

class FromIntListOp : public BaseOp {
 public:
  explicit FromIntListOp(std::vector<int64_t> int_list);
};

class FromTextOp : public BaseOp {
 public:
  explicit FromTextOp(std::string text);
};

}  // namespace kesto::ops
