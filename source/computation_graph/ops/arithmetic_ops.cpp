/*
 * Each wrapper constructor builds the graph node it stands for and keeps it in `node`. make<N>
 * picks constructor N of that node's ctor list, so the index must match the argument kinds listed
 * there. Every BaseOp argument goes through input_node to become a node input. Plain numbers,
 * ranges and sizes pass as they are.
 */
#include "computation_graph/ops/arithmetic_ops.h"

#include <cstdint>

#include "computation_graph/nodes/arithmetic_nodes.h"
#include "computation_graph/nodes/reduction_nodes.h"
#include "computation_graph/nodes/unary_nodes.h"
#include "computation_graph/ops/graph_inputs.h"
#include "logsink/logger.h"

namespace kesto::ops {

// The tensor and number forms of AddOp use indices 0 and 2; index 4 takes the number together with
// a value range.
AddOp::AddOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> add_p) { node = ::kesto::AddOp::make<0>(input_node(input), input_node(add_p)); }
AddOp::AddOp(std::shared_ptr<BaseOp> input, double add_d) { node = ::kesto::AddOp::make<2>(input_node(input), add_d); }
AddOp::AddOp(std::shared_ptr<BaseOp> input, double add_d, ml_core::ValueRangeEnum norm) {
  node = ::kesto::AddOp::make<4>(input_node(input), add_d, norm);
}

SubOp::SubOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> sub_p) { node = ::kesto::SubOp::make<0>(input_node(input), input_node(sub_p)); }

// Index 0 takes two nodes; index 1 takes a node and a double.
MulOp::MulOp(std::shared_ptr<BaseOp> a, std::shared_ptr<BaseOp> b) { node = ::kesto::MulOp::make<0>(input_node(a), input_node(b)); }
MulOp::MulOp(std::shared_ptr<BaseOp> a, double b_d) { node = ::kesto::MulOp::make<1>(input_node(a), b_d); }

DivOp::DivOp(std::shared_ptr<BaseOp> input, std::shared_ptr<BaseOp> divisor_p) {
  node = ::kesto::DivOp::make<0>(input_node(input), input_node(divisor_p));
}
// Index 1 is the float divisor, which only the wire builds.
DivOp::DivOp(std::shared_ptr<BaseOp> input, double divisor_d) { node = ::kesto::DivOp::make<2>(input_node(input), divisor_d); }

// Each unary node class lists exactly one constructor, so these all use index 0, with any fixed
// numbers in the order of its takes list.
AbsOp::AbsOp(std::shared_ptr<BaseOp> input) { node = ::kesto::AbsOp::make<0>(input_node(input)); }
SinOp::SinOp(std::shared_ptr<BaseOp> input) { node = ::kesto::SinOp::make<0>(input_node(input)); }
OneMinusOp::OneMinusOp(std::shared_ptr<BaseOp> input) { node = ::kesto::OneMinusOp::make<0>(input_node(input)); }
ClampOp::ClampOp(std::shared_ptr<BaseOp> input, double min, double max) {
  node = ::kesto::ClampOp::make<0>(input_node(input), min, max);
}
PowOp::PowOp(std::shared_ptr<BaseOp> input, double exponent) { node = ::kesto::PowOp::make<0>(input_node(input), exponent); }
FModOp::FModOp(std::shared_ptr<BaseOp> input_0, double mod) { node = ::kesto::FModOp::make<0>(input_node(input_0), mod); }
LEOp::LEOp(std::shared_ptr<BaseOp> input, double val) { node = ::kesto::LEOp::make<0>(input_node(input), val); }
GEOp::GEOp(std::shared_ptr<BaseOp> input, double val) { node = ::kesto::GEOp::make<0>(input_node(input), val); }

// Norm, Min and Max take only the input, through constructor 0.
NormOp::NormOp(std::shared_ptr<BaseOp> input) { node = ::kesto::NormOp::make<0>(input_node(input)); }
MinOp::MinOp(std::shared_ptr<BaseOp> input) { node = ::kesto::MinOp::make<0>(input_node(input)); }
MaxOp::MaxOp(std::shared_ptr<BaseOp> input) { node = ::kesto::MaxOp::make<0>(input_node(input)); }
// The sizes are copied into a new vector before being passed, and keepdim passes unchanged.
SumOp::SumOp(std::shared_ptr<BaseOp> input, std::vector<int64_t> sizes, bool keepdim) {
  node = ::kesto::SumOp::make<0>(input_node(input), std::vector<int64_t>(sizes.begin(), sizes.end()), keepdim);
}
MaxInTensorsOp::MaxInTensorsOp(std::shared_ptr<BaseOp> input_0, std::shared_ptr<BaseOp> input_1) {
  node = ::kesto::MaxInTensorsOp::make<0>(input_node(input_0), input_node(input_1));
}

}  // namespace kesto::ops
