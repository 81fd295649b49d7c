// The value a node produces and its consumers read: one variant of eleven
// alternatives. Tensors inside are reference-counted handles, so copying a
// value never copies tensor data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/tags.h"
#include "tokenizer/available_tokenizer.h"

namespace c10 {
struct IValue;
}
namespace model_metadata {
class ElementOptionsMessage;
class OutputMessage;
}  // namespace model_metadata

namespace kesto::ml_core {

class KestoIValue {
 public:
  using TokenizerText = std::tuple<tokenizer::AVAILABLE_TOKENIZER, std::string>;
  using IntPair = std::tuple<int, int>;
  // Log lines print the index of the held alternative.
  using Value = std::variant<KestoTensor,                // 0
                             basic_types::Device,        // 1
                             std::vector<KestoTensor>,   // 2
                             TokenizerText,              // 3
                             int,                        // 4
                             double,                     // 5
                             bool,                       // 6
                             std::string,                // 7
                             std::nullptr_t,             // 8 none
                             std::vector<int64_t>,       // 9
                             IntPair>;                   // 10

  KestoIValue() : value_(nullptr) {}
  KestoIValue(KestoTensor v) : value_(std::move(v)) {}
  KestoIValue(basic_types::Device v) : value_(v) {}
  KestoIValue(std::vector<KestoTensor> v) : value_(std::move(v)) {}
  KestoIValue(TokenizerText v) : value_(std::move(v)) {}
  KestoIValue(int v) : value_(v) {}
  KestoIValue(double v) : value_(v) {}
  KestoIValue(bool v) : value_(v) {}
  KestoIValue(std::string v) : value_(std::move(v)) {}
  // Without it a string literal would become a bool.
  KestoIValue(const char* v) : value_(std::string(v)) {}
  KestoIValue(std::vector<int64_t> v) : value_(std::move(v)) {}
  KestoIValue(IntPair v) : value_(v) {}

  bool holds_tensor() const { return value_.index() == 0; }
  bool holds_device() const { return value_.index() == 1; }
  bool holds_tensor_list() const { return value_.index() == 2; }
  bool holds_tokenizer_text() const { return value_.index() == 3; }
  bool holds_int() const { return value_.index() == 4; }
  bool holds_double() const { return value_.index() == 5; }
  bool holds_bool() const { return value_.index() == 6; }
  bool holds_string() const { return value_.index() == 7; }
  bool holds_none() const { return value_.index() == 8; }
  bool holds_int_list() const { return value_.index() == 9; }
  bool holds_int_pair() const { return value_.index() == 10; }
  // std::variant_npos when valueless.
  size_t index() const { return value_.index(); }

  // Each throws std::bad_variant_access when another alternative is held.
  KestoTensor get_tensor() const { return std::get<KestoTensor>(value_); }
  basic_types::Device get_device() const { return std::get<basic_types::Device>(value_); }
  std::vector<KestoTensor> get_tensor_list() const { return std::get<std::vector<KestoTensor>>(value_); }
  TokenizerText get_tokenizer_text() const { return std::get<TokenizerText>(value_); }
  int get_int() const { return std::get<int>(value_); }
  double get_double() const { return std::get<double>(value_); }
  bool get_bool() const { return std::get<bool>(value_); }
  std::string get_string() const { return std::get<std::string>(value_); }
  std::vector<int64_t> get_int_list() const { return std::get<std::vector<int64_t>>(value_); }
  IntPair get_int_pair() const { return std::get<IntPair>(value_); }

  void set_none() { value_ = nullptr; }

  // Same alternative with equal contents; tensors compare sizes and
  // elements, not their tags.
  bool operator==(const KestoIValue& other) const;
  bool operator!=(const KestoIValue& other) const { return !(*this == other); }

  // Type-information name of the held alternative (empty when valueless).
  std::string value_type_name() const;
  void log_type() const;

 private:
  Value value_;
};

// Model results: one value per declared output, in declaration order.
bool checkModelOutputCount(const c10::IValue& result, const std::vector<model_metadata::OutputMessage>& outputs);
std::vector<KestoIValue> flattenModelOutputs(const c10::IValue& result,
                                             const std::vector<model_metadata::OutputMessage>& outputs);
KestoIValue toKestoIValue(const c10::IValue& value, const model_metadata::ElementOptionsMessage& options);

}  // namespace kesto::ml_core
