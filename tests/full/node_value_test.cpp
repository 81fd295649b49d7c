/*
 * Tests KestoIValue, a tagged value with eleven alternatives, and the functions that turn
 * TorchScript model results into such values. The first group checks that the variant index,
 * value_type_name and holds_ predicates agree, and how accessors, assignment, equality and logging
 * behave. The second group feeds c10::IValue results through flattenModelOutputs,
 * checkModelOutputCount and toKestoIValue, using the output metadata or element options to choose
 * tags, decoding or errors. Failures are checked through the captured log level and text, not only
 * through the exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/core/ivalue.h>

#include "ai-schemas/model_metadata.pb.h"
#include "failure.h"
#include "ml_core/full/kesto_ivalue.h"
#include "text/full/text_encoding.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::failureOf;
using kesto::testing::leveled;
using kesto::testing::outcome;

// Wraps the floats in a 1-D tensor tagged RGB and ZERO_TO_ONE; only the order can vary, so the
// equality cases can retag a copy by hand.
KestoTensor tensorOf(std::vector<float> values, OrderEnum order = W) {
  return KestoTensor(at::tensor(values), order, RGB, ZERO_TO_ONE);
}

TEST(NodeValue, AlternativesIndicesAndNames) {
  using TokenizerText = KestoIValue::TokenizerText;
  // Each case pairs a value with the variant index and type name it must report.
  struct Case {
    KestoIValue value;
    size_t index;
    std::string name;
  };
  // A string literal lands on index 7, the same as std::string, and a default-constructed value is
  // none at index 8. Names are compared with typeid names, so the hard-coded strings fit one
  // name-mangling scheme only.
  const Case cases[] = {
      {KestoIValue(tensorOf({1})), 0, "N5kesto7ml_core11KestoTensorE"},
      {KestoIValue(basic_types::MPS), 1, "N11basic_types6DeviceE"},
      {KestoIValue(std::vector<KestoTensor>{tensorOf({1})}), 2, typeid(std::vector<KestoTensor>).name()},
      {KestoIValue(TokenizerText{tokenizer::GEMMA, "hi"}), 3, typeid(TokenizerText).name()},
      {KestoIValue(7), 4, "i"},
      {KestoIValue(0.5), 5, "d"},
      {KestoIValue(true), 6, "b"},
      {KestoIValue(std::string("text")), 7, typeid(std::string).name()},
      {KestoIValue("literal"), 7, typeid(std::string).name()},
      {KestoIValue(), 8, "Dn"},
      {KestoIValue(std::vector<int64_t>{1, 2}), 9, typeid(std::vector<int64_t>).name()},
      {KestoIValue(KestoIValue::IntPair{3, 4}), 10, typeid(KestoIValue::IntPair).name()},
  };
  for (const auto& c : cases) {
    const KestoIValue& v = c.value;
    EXPECT_EQ(v.index(), c.index);
    EXPECT_EQ(v.value_type_name(), c.name) << c.index;
    // The predicates are listed in variant index order, so holds[i] must be true exactly when i is
    // the case's index.
    const bool holds[] = {v.holds_tensor(),  v.holds_device(), v.holds_tensor_list(), v.holds_tokenizer_text(),
                          v.holds_int(),     v.holds_double(), v.holds_bool(),        v.holds_string(),
                          v.holds_none(),    v.holds_int_list(), v.holds_int_pair()};
    // Only the predicate at the case's index may be true, which catches any holds_ that overlaps
    // another alternative.
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(holds[i], i == c.index) << c.index << " holds " << i;
  }
  // Pins the typeid name of the tokenizer enum used inside TokenizerText.
  EXPECT_EQ(std::string(typeid(tokenizer::AVAILABLE_TOKENIZER).name()), "N9tokenizer19AVAILABLE_TOKENIZERE");
}

TEST(NodeValue, AccessorsCopyAndCheckTheAlternative) {
  const KestoTensor held = tensorOf({1, 2});
  const KestoIValue t(held);
  // is_same checks tensor identity, so both the accessor and a copy of the KestoIValue must share
  // the held tensor's data.
  EXPECT_TRUE(t.get_tensor().tensor.is_same(held.tensor)) << "no data copy";
  EXPECT_TRUE(KestoIValue(t).get_tensor().tensor.is_same(held.tensor));
  EXPECT_EQ(t.get_tensor().color_format, RGB);
  EXPECT_EQ(KestoIValue(0.5).get_double(), 0.5);
  EXPECT_EQ(KestoIValue("x").get_string(), "x");
  EXPECT_EQ(KestoIValue(basic_types::DML).get_device(), basic_types::DML);
  EXPECT_EQ(KestoIValue(std::vector<int64_t>{4, 5}).get_int_list(), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(KestoIValue(KestoIValue::IntPair{3, 4}).get_int_pair(), (KestoIValue::IntPair{3, 4}));
  // An accessor for an alternative that is not held throws std::bad_variant_access, even for
  // related kinds such as int and bool.
  EXPECT_THROW(KestoIValue(0.5).get_int(), std::bad_variant_access);
  EXPECT_THROW(KestoIValue().get_tensor(), std::bad_variant_access);
  EXPECT_THROW(KestoIValue(1).get_bool(), std::bad_variant_access);

  // Assignment and set_none switch the held alternative in place.
  KestoIValue v = 5;
  EXPECT_TRUE(v.holds_int());
  v = tensorOf({1});
  EXPECT_TRUE(v.holds_tensor());
  v.set_none();
  EXPECT_TRUE(v.holds_none());
}

TEST(NodeValue, Equality) {
  using TT = KestoIValue::TokenizerText;
  const KestoTensor a = tensorOf({1, 2, 3, 4});
  // Same elements with every tag changed, to show that order, color format and range do not affect
  // equality.
  KestoTensor retagged = tensorOf({1, 2, 3, 4});
  retagged.order = C;
  retagged.color_format = LAB;
  retagged.value_range = IMAGENET;
  struct Case {
    KestoIValue x, y;
    bool equal;
    const char* what;
  };
  // Values of different alternatives never compare equal, even when numerically alike (3 and 3.0,
  // 1 and true). Tensors compare by size and elements, lists compare element by element with the
  // same rule, and NaN is unequal to itself.
  const Case cases[] = {
      {a, retagged, true, "tags are not compared"},
      {a, tensorOf({1, 2, 3, 5}), false, "elements differ"},
      {a, KestoTensor(at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).reshape({2, 2}), UNKNOWN_ORDER, RGB, ZERO_TO_ONE), false,
       "sizes differ"},
      {KestoTensor(), KestoTensor(), true, "two undefined tensors"},
      {KestoTensor(), a, false, "undefined and defined"},
      {tensorOf({1}), std::vector<KestoTensor>{tensorOf({1})}, false, "tensor and one-element list"},
      {std::vector<KestoTensor>{a, a}, std::vector<KestoTensor>{retagged, a}, true, "lists"},
      {std::vector<KestoTensor>{a}, std::vector<KestoTensor>{a, a}, false, "list lengths"},
      {TT{tokenizer::CLIP, "x"}, TT{tokenizer::CLIP, "x"}, true, "tokenizer text"},
      {TT{tokenizer::CLIP, "x"}, TT{tokenizer::SD, "x"}, false, "tokenizer kinds"},
      {3, 3, true, "ints"},
      {3, 3.0, false, "int and double"},
      {1, true, false, "int and bool"},
      {std::nan(""), std::nan(""), false, "NaN"},
      {"a", "a", true, "strings"},
      {KestoIValue(), KestoIValue(), true, "nones"},
      {std::vector<int64_t>{1, 2}, std::vector<int64_t>{1, 2}, true, "int lists"},
      {std::vector<int64_t>{1, 2}, std::vector<int64_t>{1}, false, "int list lengths"},
      {KestoIValue::IntPair{1, 2}, KestoIValue::IntPair{2, 1}, false, "pairs"},
      {basic_types::CPU, basic_types::CPU, true, "devices"},
  };
  for (const auto& c : cases) {
    // != is checked as the exact negation of == for every case.
    EXPECT_EQ(c.x == c.y, c.equal) << c.what;
    EXPECT_EQ(c.x != c.y, !c.equal) << c.what;
  }
}

TEST(NodeValue, LogsItsIndex) {
  Logging::CaptureLog log;
  // A double sits at index 5, so the single captured line is level 2 with text "type 5".
  KestoIValue(2.5).log_type();
  EXPECT_EQ(leveled(log.lines()), std::vector<std::string>{"2 type 5"});
}

// Builds output metadata whose enums are cast straight from the ml_core enums, so their numeric
// values must line up. A negative range leaves normalization unset.
model_metadata::OutputMessage metaOutput(OrderEnum order, ColorFormatEnum format, int range) {
  model_metadata::OutputMessage out;
  auto* meta = out.mutable_content()->mutable_meta_tensor();
  meta->set_order(static_cast<basic_types::OrderMessage>(order));
  meta->set_color_format(static_cast<basic_types::ColorFormatMessage>(format));
  if (range >= 0) meta->mutable_normalization()->set_norm(static_cast<basic_types::NormalizationEnumMessage>(range));
  return out;
}

TEST(ModelResults, TuplesAndListsBecomeOneValuePerOutput) {
  // Trace level is needed so the "flatten tuple" and "flatten list" lines appear in the capture.
  Logging::logger.setLoggingLevel(Logging::trace);
  const at::Tensor image = at::rand({1, 3, 4, 5});
  const at::Tensor mask = at::rand({4, 5});
  const std::vector<model_metadata::OutputMessage> outputs = {metaOutput(BCHW, BGR, ZERO_TO_255),
                                                              metaOutput(HW, A, -1)};
  // The third result is an empty generic list; the loop skips it, and it is used below to trigger
  // a count mismatch.
  const c10::IValue results[] = {
      c10::ivalue::Tuple::create({image, mask}),
      c10::IValue(c10::List<at::Tensor>({image, mask})),
      c10::IValue(c10::impl::GenericList(c10::AnyType::get())),
  };
  // A tuple and a typed list of two tensors must both flatten to one value per output. Tags come
  // from the matching metadata entry, and the data is shared rather than copied.
  for (int i = 0; i < 2; ++i) {
    Logging::CaptureLog log;
    const auto values = flattenModelOutputs(results[i], outputs);
    EXPECT_EQ(log.texts().front(), i == 0 ? "flatten tuple" : "flatten list");
    ASSERT_EQ(values.size(), 2u);
    const KestoTensor first = values[0].get_tensor();
    EXPECT_TRUE(first.tensor.is_same(image));
    EXPECT_EQ(first.order, BCHW);
    EXPECT_EQ(first.color_format, BGR);
    EXPECT_EQ(first.value_range, ZERO_TO_255);
    const KestoTensor second = values[1].get_tensor();
    EXPECT_EQ(second.order, HW);
    EXPECT_EQ(second.color_format, A);
    // The second entry has no normalization, and the unset field reads as ZERO_TO_ONE.
    EXPECT_EQ(second.value_range, ZERO_TO_ONE) << "no normalization reads as 0";
  }
  const std::vector<model_metadata::OutputMessage> one = {metaOutput(HW, A, ZERO_TO_ONE)};
  // A lone tensor with exactly one output entry maps without any tuple or list.
  EXPECT_TRUE(flattenModelOutputs(c10::IValue(mask), one)[0].holds_tensor());

  // Counts that do not match.
  EXPECT_FALSE(checkModelOutputCount(c10::IValue(image), outputs));
  // One tensor against two expected outputs: checkModelOutputCount returns false, while
  // flattenModelOutputs throws and logs both counts at level 4.
  const auto single = failureOf([&] { flattenModelOutputs(c10::IValue(image), outputs); });
  EXPECT_EQ(single.kind, "exception");
  EXPECT_EQ(leveled(single.log), std::vector<std::string>{"4 cannot match 1 model outputs to 2 expected output types"});
  EXPECT_EQ(leveled(failureOf([&] { flattenModelOutputs(results[2], outputs); }).log),
            std::vector<std::string>{"4 cannot match 0 model outputs to 2 expected output types"});
  // Results that are neither tensor, tuple nor list make even the count check throw.
  for (const c10::IValue& odd : {c10::IValue(2.5), c10::IValue()}) {
    const auto f = failureOf([&] { checkModelOutputCount(odd, outputs); });
    EXPECT_EQ(f.kind, "exception");
    EXPECT_EQ(leveled(f.log), std::vector<std::string>{"4 cannot deal with this return type"});
  }
  // The declared order must fit the tensor.
  const std::vector<model_metadata::OutputMessage> wrong = {metaOutput(HWC, RGB, 0)};
  // HWC declares three dimensions, but mask is 2-D, so flattening must fail.
  EXPECT_EQ(failureOf([&] { flattenModelOutputs(c10::IValue(mask), wrong); }).kind, "exception");
}

TEST(ModelResults, SingleValues) {
  model_metadata::ElementOptionsMessage text;
  text.mutable_tokenize_to_string_message()->set_tokenizer(tokenizer::GEMMA);
  model_metadata::ElementOptionsMessage integer;
  integer.set_integer_entry(3);
  const at::Tensor ids = at::tensor({2, 17, 9});

  // Integer element options cannot receive a tensor, so the mapping throws at level 4.
  EXPECT_EQ(outcome([&] { return toKestoIValue(c10::IValue(ids), integer).value_type_name(); }),
            "exception / 4 cannot map tensor");
  // Token outputs become their text; only the prompt tokenizer's ids decode.
  const at::Tensor prompt = encode_text("Grüße", tokenizer::GEMMA).tensor;
  // GEMMA token ids decode back to text containing the original string. The same ids as int64
  // decode to an equal value, so the dtype does not matter.
  const KestoIValue decoded = toKestoIValue(c10::IValue(prompt), text);
  ASSERT_TRUE(decoded.holds_string());
  EXPECT_NE(decoded.get_string().find("Grüße"), std::string::npos) << decoded.get_string();
  EXPECT_EQ(toKestoIValue(c10::IValue(prompt.to(at::kLong)), text), decoded);
  model_metadata::ElementOptionsMessage clip_text = text;
  clip_text.mutable_tokenize_to_string_message()->set_tokenizer(tokenizer::CLIP);
  // The same options with CLIP cannot decode the ids, so the call throws.
  EXPECT_EQ(outcome([&] { return toKestoIValue(c10::IValue(ids), clip_text).value_type_name(); }),
            "exception / 4 cannot decode this string");
  // An int list passes through as an int list whatever the options say.
  EXPECT_EQ(toKestoIValue(c10::IValue(std::vector<int64_t>{4, 5}), integer).get_int_list(),
            (std::vector<int64_t>{4, 5}));
  // A double under integer options does not throw; it yields a none value (index 8) and logs a
  // level-4 cast error.
  EXPECT_EQ(outcome([&] { return std::to_string(toKestoIValue(c10::IValue(2.5), integer).index()); }),
            "8 / 4 cannot cast IValue of type Double");
}

}  // namespace
}  // namespace kesto::ml_core
