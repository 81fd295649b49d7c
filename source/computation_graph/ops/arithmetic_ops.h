// Graph-building classes of the arithmetic, unary, comparison and reduction
// nodes. Inputs are handles made earlier; numbers are fixed in the graph.
#pragma once

#include <memory>
#include <vector>

#include "computation_graph/ops/base_op.h"
#include "ml_core/tags.h"

namespace kesto::ops {


// Two constructors take the addend as another graph handle, and the other two take a number. Like
// every class in this header, it adds no members of its own, so it can be stored and copied as a
// plain BaseOp handle.
class AddOp : public BaseOp {
 public:
  AddOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> add_p);
  AddOp(std::shared_ptr<BaseOp> input, double add_d);
  // Adds the number and relabels the result's value range.
  AddOp(std::shared_ptr<BaseOp> input, double add_d, ml_core::ValueRangeEnum norm);
};

class SubOp : public BaseOp {
 public:
  SubOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> sub_p);
};

// The operands are named a and b, with no input and parameter roles; the number overload fixes b.
class MulOp : public BaseOp {
 public:
  MulOp(std::shared_ptr<BaseOp> a, std::shared_ptr<BaseOp> b);
  MulOp(std::shared_ptr<BaseOp> a, double b_d);
};

// The handle overload lets the divisor come from another node rather than a fixed number.
class DivOp : public BaseOp {
 public:
  DivOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> divisor_p);
  DivOp(std::shared_ptr<BaseOp> input, double divisor_d);
};

class AbsOp : public BaseOp {
 public:
  explicit AbsOp(std::shared_ptr<BaseOp> input);
};

class SinOp : public BaseOp {
 public:
  explicit SinOp(std::shared_ptr<BaseOp> input);
};

class OneMinusOp : public BaseOp {
 public:
  explicit OneMinusOp(std::shared_ptr<BaseOp> input);
};

class ClampOp : public BaseOp {
 public:
  ClampOp(std::shared_ptr<BaseOp> input, double min, double max);
};

class PowOp : public BaseOp {
 public:
  PowOp(std::shared_ptr<BaseOp> input, double exponent);
};

class FModOp : public BaseOp {
 public:
  FModOp(std::shared_ptr<BaseOp> input_0, double mod);
};

// LEOp and GEOp take their bound only as a number; neither has a handle overload, so the bound
// cannot come from the graph.
class LEOp : public BaseOp {
 public:
  LEOp(std::shared_ptr<BaseOp> input, double val);
};

class GEOp : public BaseOp {
 public:
  GEOp(std::shared_ptr<BaseOp> input, double val);
};

// NormOp, MinOp and MaxOp take one input and no parameters.
class NormOp : public BaseOp {
 public:
  explicit NormOp(std::shared_ptr<BaseOp> input);
};

class MinOp : public BaseOp {
 public:
  explicit MinOp(std::shared_ptr<BaseOp> input);
};

class MaxOp : public BaseOp {
 public:
  explicit MaxOp(std::shared_ptr<BaseOp> input);
};

// sizes is taken by value, so a caller can move its vector in.
class SumOp : public BaseOp {
 public:
  SumOp(std::shared_ptr<BaseOp> input, std::vector<int64_t> sizes, bool keepdim);
};

// Takes two handles, unlike MaxOp, which takes one.
class MaxInTensorsOp : public BaseOp {
 public:
  MaxInTensorsOp(std::shared_ptr<BaseOp> input_0, std::shared_ptr<BaseOp> input_1);
};

}  // namespace kesto::ops
