/*
 * Compares and describes engine values, and turns a model's raw result into one engine value per
 * declared output. flattenModelOutputs first has checkModelOutputCount match the result's element
 * count against the declared outputs. It then spreads a list or tuple into its elements (a lone
 * tensor stays one element) and hands each one, in order, to toKestoIValue with that output's
 * content options. Those options decide what a tensor becomes: a tagged tensor when they carry
 * tensor metadata, or decoded text when they name a tokenizer.
 */
#include "ml_core/full/kesto_ivalue.h"

#include <exception>
#include <stdexcept>
#include <typeinfo>

#include <ATen/ATen.h>
#include <ATen/core/ivalue.h>

#include "ai-schemas/model_metadata.pb.h"
#include "logsink/logger.h"
#include "tokenizer/full/token_decoding.h"

namespace kesto::ml_core {
namespace {

// Two undefined tensors are equal, and an undefined one never equals a defined one. Sizes are
// compared first, so tensors of different shapes give false before at::equal looks at elements.
bool sameTensor(const KestoTensor& a, const KestoTensor& b) {
  if (!a.tensor.defined() || !b.tensor.defined()) return a.tensor.defined() == b.tensor.defined();
  return a.tensor.sizes() == b.tensor.sizes() && at::equal(a.tensor, b.tensor);
}

}  // namespace

bool KestoIValue::operator==(const KestoIValue& other) const {
  // A valueless variant equals only another valueless one; this is settled first because std::get
  // on a valueless variant would throw.
  if (value_.valueless_by_exception() || other.value_.valueless_by_exception())
    return value_.valueless_by_exception() && other.value_.valueless_by_exception();
  if (value_.index() != other.value_.index()) return false;
  // Both tensor alternatives (0 and 2) go through sameTensor, which compares sizes and elements
  // but ignores order, colour and range tags; every other alternative uses its own ==.
  switch (value_.index()) {
    case 0: return sameTensor(std::get<0>(value_), std::get<0>(other.value_));
    case 2: {
      const auto& a = std::get<2>(value_);
      const auto& b = std::get<2>(other.value_);
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!sameTensor(a[i], b[i])) return false;
      return true;
    }
    case 1: return std::get<1>(value_) == std::get<1>(other.value_);
    case 3: return std::get<3>(value_) == std::get<3>(other.value_);
    case 4: return std::get<4>(value_) == std::get<4>(other.value_);
    case 5: return std::get<5>(value_) == std::get<5>(other.value_);
    case 6: return std::get<6>(value_) == std::get<6>(other.value_);
    case 7: return std::get<7>(value_) == std::get<7>(other.value_);
    case 9: return std::get<9>(value_) == std::get<9>(other.value_);
    case 10: return std::get<10>(value_) == std::get<10>(other.value_);
    default: return true;  // two nones
  }
}

std::string KestoIValue::value_type_name() const {
  if (value_.valueless_by_exception()) return {};
  return std::visit([](const auto& v) -> std::string { return typeid(v).name(); }, value_);
}

void KestoIValue::log_type() const { Logging::logger.log(Logging::info, "type {}", value_.index()); }

bool checkModelOutputCount(const c10::IValue& result, const std::vector<model_metadata::OutputMessage>& outputs) {
  size_t count = 0;
  // A single tensor counts as one output. Any other result kind logs and throws std::exception
  // instead of returning false, so a count mismatch is false but an unusable type is an exception.
  if (result.isTensor()) {
    count = 1;
  } else if (result.isTuple()) {
    count = result.toTupleRef().elements().size();
  } else if (result.isList()) {
    count = result.toListRef().size();
  } else {
    Logging::logger.log(Logging::err, "{}", "cannot deal with this return type");
    throw std::exception();
  }
  if (count != outputs.size()) {
    Logging::logger.log(Logging::err, "cannot match {} model outputs to {} expected output types", count,
                        outputs.size());
    return false;
  }
  return true;
}

std::vector<KestoIValue> flattenModelOutputs(const c10::IValue& result,
                                             const std::vector<model_metadata::OutputMessage>& outputs) {
  // A count mismatch becomes an exception here, which keeps elements.at(i) below in range once the
  // counts agree.
  if (!checkModelOutputCount(result, outputs)) throw std::exception();
  std::vector<c10::IValue> elements;
  if (result.isList()) {
    Logging::logger.log(Logging::trace, "{}", "flatten list");
    const auto list = result.toListRef();
    elements.assign(list.begin(), list.end());
  } else if (result.isTuple()) {
    Logging::logger.log(Logging::trace, "{}", "flatten tuple");
    const auto& tuple = result.toTupleRef().elements();
    elements.assign(tuple.begin(), tuple.end());
  } else {
    elements.push_back(result);
  }
  std::vector<KestoIValue> values;
  values.reserve(outputs.size());
  // Outputs pair with elements by position: element i is converted with outputs[i].content().
  for (size_t i = 0; i < outputs.size(); ++i) values.push_back(toKestoIValue(elements.at(i), outputs[i].content()));
  return values;
}

KestoIValue toKestoIValue(const c10::IValue& value, const model_metadata::ElementOptionsMessage& options) {
  if (value.isTensor()) {
    if (options.has_meta_tensor()) {
      const auto& meta = options.meta_tensor();
      // Without normalization metadata, the numeric value 0 is cast to ValueRangeEnum.
      const auto range = meta.has_normalization() ? meta.normalization().norm() : 0;
      // The order and colour-format numbers are cast directly, and the KestoTensor constructor
      // then rejects a tensor whose rank does not fit that order.
      return KestoTensor(value.toTensor(), static_cast<OrderEnum>(meta.order()),
                         static_cast<ColorFormatEnum>(meta.color_format()), static_cast<ValueRangeEnum>(range));
    }
    if (options.has_tokenize_to_string_message())
      return decode_tokens(value.toTensor(), static_cast<tokenizer::AVAILABLE_TOKENIZER>(
                                                 options.tokenize_to_string_message().tokenizer()));
    Logging::logger.log(Logging::err, "{}", "cannot map tensor");
    throw std::exception();
  }
  // An int list becomes the int64 vector alternative (9). Any other kind logs its tag and yields
  // none instead of throwing.
  if (value.isIntList()) return value.toIntVector();
  Logging::logger.log(Logging::err, "cannot cast IValue of type {}", value.tagKind());
  return KestoIValue();
}

}  // namespace kesto::ml_core
