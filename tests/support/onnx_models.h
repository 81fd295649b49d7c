// ONNX payloads for the tests and benchmarks, written as protobuf bytes. Every
// tensor input and output is four-dimensional with free sizes unless stated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"

namespace kesto::test::onnx {

// ONNX element type numbers.
constexpr int kFloat = 1;
constexpr int kInt64 = 7;
constexpr int kFloat16 = 10;

// y = x, element type `type`.
std::vector<char> identity_model(int type);
// The input handed back as the output, by no node.
std::vector<char> passthrough_model(int type);
// y = a + b.
std::vector<char> add_model(int type);
// y = x cast from `from` to `to`.
std::vector<char> cast_model(int from, int to);
// (x, x + x): two outputs in that order.
std::vector<char> two_output_model(int type);
// A 3x3 convolution from `in` to `out` channels, padding 1, fixed weights
// w[o][i][ky][kx] = weights[((o * in + i) * 3 + ky) * 3 + kx] and bias[o].
std::vector<char> conv_model(int in, int out, const std::vector<float>& weights, const std::vector<float>& bias);

// The description with the ONNX payload embedded (scrambled), scrambled as a
// model file. The model declares ONNX_CPU_FP32 as its only backend.
std::vector<char> model_file_embedded(model_metadata::ExportedModel model, std::vector<char> payload);

}  // namespace kesto::test::onnx
