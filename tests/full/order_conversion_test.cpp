/*
 * Checks convertOrder, which moves a KestoTensor between dimension orders by dropping, adding and
 * permuting axes, and also checks indexTensor. The byLetters reference derives each expected
 * result from the orders' letter strings, and tensorOf fills tensors with distinct values, so a
 * wrong permutation changes the values that are compared. The tests cover every pair in kLetters
 * as a view that round-trips, refusals when a dropped dimension is larger than 1, when the order
 * is unsupported or when the rank misfits, each with its exact message and log lines, and the
 * identity return for the same or an unknown target.
 */
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "failure.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/layout.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::failureOf;
using kesto::testing::outcome;

// Every order the conversion handles, with its dimensions' letters.
const std::map<OrderEnum, std::string> kLetters = {
    {BTCHW, "BTCHW"}, {BCHW, "BCHW"}, {CHW, "CHW"}, {HWC, "HWC"}, {BHWC, "BHWC"},
    {HW, "HW"},       {C, "C"},       {BC, "BC"},   {BHW, "BHW"}, {BCH, "BCH"},
    {CH, "CH"},       {TBCHW, "TBCHW"}, {BCWH, "BCWH"}, {BWHC, "BWHC"},
};

// A tensor of distinct values whose dimension sizes follow `size` per letter.
at::Tensor tensorOf(const std::string& letters, const std::map<char, int64_t>& size) {
  std::vector<int64_t> sizes;
  for (char l : letters) sizes.push_back(size.at(l));
  // Each element is distinct; for BCHW with B=2, C=4, H=5, W=6 the values run from 0 to 239.
  return at::arange(c10::multiply_integers(sizes), at::kFloat).reshape(sizes);
}

// The expected conversion, worked out letter by letter: drop the source's
// letters the target lacks (size 1), add the target's missing ones (size 1)
// and permute into the target's sequence.
at::Tensor byLetters(at::Tensor t, std::string from, const std::string& to) {
  // The loop walks backwards, so erasing letter i never shifts letters still to be visited;
  // squeeze(i) only removes a size-1 axis, which is why the callers set dropped letters to size 1.
  for (int i = static_cast<int>(from.size()) - 1; i >= 0; --i) {
    if (to.find(from[i]) == std::string::npos) {
      t = t.squeeze(i);
      from.erase(i, 1);
    }
  }
  // Missing letters are appended as trailing size-1 axes and the permute then puts them in place;
  // for C to BCHW the letters become "CBHW" and perm is [1,0,2,3], so a size-3 C becomes 1x3x1x1.
  for (char l : to) {
    if (from.find(l) == std::string::npos) {
      t = t.unsqueeze(-1);
      from += l;
    }
  }
  std::vector<int64_t> perm;
  for (char l : to) perm.push_back(static_cast<int64_t>(from.find(l)));
  return t.permute(perm);
}

TEST(OrderConversion, EveryPairConvertsAndReturns) {
  const std::map<char, int64_t> size = {{'B', 2}, {'T', 3}, {'C', 4}, {'H', 5}, {'W', 6}};
  for (const auto& [source, from] : kLetters) {
    for (const auto& [target, to] : kLetters) {
      // C is a target only for itself, where the conversion is the identity.
      if (target == C && source != C) continue;  // C is a source only
      // Letters the target lacks must be 1 to be dropped.
      std::map<char, int64_t> sizes = size;
      for (char l : from)
        if (to.find(l) == std::string::npos) sizes[l] = 1;
      const KestoTensor input(tensorOf(from, sizes), source, BGR, ZERO_TO_255);
      const KestoTensor out = convertOrder(input, target);
      const std::string pair = from + " -> " + to;
      EXPECT_EQ(out.order, target) << pair;
      EXPECT_EQ(out.color_format, BGR) << pair;
      EXPECT_EQ(out.value_range, ZERO_TO_255) << pair;
      // The result has to share storage with the input.
      EXPECT_TRUE(out.tensor.is_alias_of(input.tensor)) << pair << ": a view, no copy";
      const at::Tensor expected = byLetters(input.tensor, from, to);
      ASSERT_EQ(out.tensor.sizes(), expected.sizes()) << pair;
      EXPECT_TRUE(at::equal(out.tensor, expected)) << pair;
      EXPECT_EQ(out.tensor.dim(), expectedDimsOfOrder(target)) << pair;
      // The round trip is exact because every dropped axis had size 1 and comes back as size 1.
      if (source != C) {  // C is no target
        const KestoTensor back = convertOrder(out, source);
        EXPECT_EQ(back.order, source) << pair;
        EXPECT_TRUE(at::equal(back.tensor, input.tensor)) << pair << " and back";
      }
    }
  }
}

TEST(OrderConversion, DroppingADimensionLargerThanOneIsRefused) {
  // Trace logging is on so that the expected log lines are produced.
  Logging::logger.setLoggingLevel(Logging::trace);
  const std::map<char, int64_t> size = {{'B', 2}, {'T', 3}, {'C', 4}, {'H', 5}, {'W', 6}};
  for (const auto& [source, from] : kLetters) {
    for (const auto& [target, to] : kLetters) {
      if (target == C || source == target) continue;
      bool drops = false;
      // Because every letter has its full size here, any pair that drops a letter must fail.
      for (char l : from) drops |= to.find(l) == std::string::npos;
      const KestoTensor input(tensorOf(from, size), source, RGB, ZERO_TO_ONE);
      const auto f = failureOf([&] { convertOrder(input, target); });
      const std::string pair = from + " -> " + to;
      if (!drops) {
        EXPECT_EQ(f.kind, "none") << pair;
      } else if (target == BHW && from.find('T') != std::string::npos) {
        EXPECT_EQ(f.kind, "exception") << pair;
        EXPECT_EQ(testing::leveled(f.log),
                  (std::vector<std::string>{"1 convert order " + from + " to BHW", "4 dim 1 wrong"}))
            << pair;
      } else {
        EXPECT_EQ(f.kind, "invalid_argument") << pair;
        EXPECT_EQ(f.what, "order conversion would drop a dimension") << pair;
      }
    }
  }
  // The outcome joins the exception's kind and message with the captured log lines; B has size 2
  // at dimension 0 of BCHW, and T has size 3 at dimension 1 of BTCHW.
  EXPECT_EQ(outcome([] {
              return orderName(convertOrder(KestoTensor(at::zeros({2, 3, 4, 5}), BCHW, RGB, ZERO_TO_ONE), CHW).order);
            }),
            "invalid_argument: order conversion would drop a dimension / 1 convert order BCHW to CHW"
            " / 4 cannot convert order BCHW to CHW: dimension 0 has size 2");
  EXPECT_EQ(outcome([] {
              return orderName(
                  convertOrder(KestoTensor(at::zeros({1, 3, 4, 5, 6}), BTCHW, RGB, ZERO_TO_ONE), BCHW).order);
            }),
            "invalid_argument: order conversion would drop a dimension / 1 convert order BTCHW to BCHW"
            " / 4 cannot convert order BTCHW to BCHW: dimension 1 has size 3");
}

TEST(OrderConversion, SameOrUnknownTargetReturnsTheInput) {
  Logging::logger.setLoggingLevel(Logging::trace);
  for (OrderEnum order : {BCHW, W, BWCH, NO_DIMS}) {
    // The tensor is 4-D even for W and NO_DIMS, so these targets return the input without any rank
    // check; is_same requires the very same tensor, not just equal values, and nothing is logged
    // even at trace level.
    const KestoTensor input(at::zeros({1, 3, 4, 5}), UNKNOWN_ORDER, RGB, ZERO_TO_ONE);
    KestoTensor tagged = input;
    tagged.order = order;
    Logging::CaptureLog log;
    for (OrderEnum target : {order, UNKNOWN_ORDER}) {
      const KestoTensor out = convertOrder(tagged, target);
      EXPECT_TRUE(out.tensor.is_same(input.tensor));
      EXPECT_EQ(out.order, order);
    }
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(OrderConversion, OrdersWithoutConversionAreRefused) {
  Logging::logger.setLoggingLevel(Logging::trace);
  // The 2-D tensor fits few of these orders, yet every source, including 40, which lies outside
  // the named values, gets the not-implemented message, so the source order is checked before the
  // rank.
  for (int source : {int(W), int(WC), int(BWCH), int(NO_DIMS), int(BOUNDING_BOX_WITH_DIMS), int(THWC), int(TCHW), int(H), int(BAUDIO_MONO_44100HZ), 40}) {
    KestoTensor t(at::zeros({2, 3}), UNKNOWN_ORDER, RGB, ZERO_TO_ONE);
    t.order = OrderEnum(source);
    EXPECT_EQ(outcome([&] { return orderName(convertOrder(t, BCHW).order); }),
              "invalid_argument: order is not implemented / 1 convert order " + orderName(source) +
                  " to BCHW / 4 could not convert from order " + orderName(source))
        << source;
  }
  // C appears among the refused targets because it is accepted only as a source.
  for (int target : {int(W), int(WC), int(C), int(BWCH), int(NO_DIMS), int(THWC), int(TCHW), int(H), 40}) {
    const KestoTensor t(at::zeros({1, 3, 4, 5}), BCHW, RGB, ZERO_TO_ONE);
    EXPECT_EQ(outcome([&] { return orderName(convertOrder(t, OrderEnum(target)).order); }),
              "invalid_argument: not implemented back order / 1 convert order BCHW to " + orderName(target) +
                  " / 4 could not convert to order " + orderName(target))
        << target;
  }
}

TEST(OrderConversion, KnownShapes) {
  const KestoTensor bchw(at::arange(60, at::kFloat).reshape({1, 3, 4, 5}), BCHW, RGB, ZERO_TO_ONE);
  const KestoTensor hwc = convertOrder(bchw, HWC);
  EXPECT_EQ(hwc.get_sizes(), (std::vector<int64_t>{4, 5, 3}));
  // HWC holds [h][w][c] = BCHW [0][c][h][w]; both indices here reach the value 1*20 + 2*5 + 3 =
  // 33.
  EXPECT_EQ(hwc.tensor[2][3][1].item<float>(), bchw.tensor[0][1][2][3].item<float>());

  const KestoTensor bhwc(at::zeros({2, 4, 5, 3}), BHWC, RGB, ZERO_TO_ONE);
  EXPECT_EQ(convertOrder(bhwc, BCHW).get_sizes(), (std::vector<int64_t>{2, 3, 4, 5}));
  // Converting to TBCHW adds a leading T of size 1.
  EXPECT_EQ(convertOrder(bhwc, TBCHW).get_sizes(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(convertOrder(KestoTensor(at::zeros({3}), C, RGB, ZERO_TO_ONE), BCHW).get_sizes(),
            (std::vector<int64_t>{1, 3, 1, 1}));
}

TEST(OrderConversion, IndexingKeepsOrderAndRange) {
  using at::indexing::Slice;
  const KestoTensor t(at::arange(24, at::kFloat).reshape({1, 4, 2, 3}), BCHW, ARGB, ZERO_TO_255);
  // Slice(1, 4) keeps channels 1 to 3 of the 4 and retags the colour as RGB while the value range
  // stays.
  const KestoTensor colour = indexTensor(t, {Slice(), Slice(1, 4)}, RGB);
  EXPECT_EQ(colour.get_sizes(), (std::vector<int64_t>{1, 3, 2, 3}));
  EXPECT_EQ(colour.color_format, RGB);
  EXPECT_EQ(colour.value_range, ZERO_TO_255);
  // Integer indices remove the batch and channel axes but leave the BCHW tag in place.
  const KestoTensor alpha = indexTensor(t, {0, 0});
  EXPECT_EQ(alpha.get_sizes(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(alpha.order, BCHW) << "callers retag what indexing removed";
  EXPECT_EQ(alpha.color_format, ARGB);
  // A tensor index picks channel 3 and then channel 1, in that order.
  const KestoTensor picked = indexTensor(t, {Slice(), at::tensor(std::vector<int64_t>{3, 1})});
  EXPECT_TRUE(at::equal(picked.tensor[0][0], t.tensor[0][3]));
  // Index 9 lies outside the size-4 channel axis, so some failure is expected.
  EXPECT_NE(failureOf([&] { indexTensor(t, {0, 9}); }).kind, "none");
}

}  // namespace
}  // namespace kesto::ml_core

namespace kesto::ml_core {
namespace {

// A tensor whose rank is not its order's is refused before it is permuted:
// a 3-D tensor tagged BCHW must not come back as 4-D "BTCHW" data.
TEST(OrderConversion, RankThatDoesNotFitTheOrderIsRefused) {
  // Ranks 3 and 5 are tagged BCHW, rank 2 is tagged HWC and rank 5 is tagged BHWC; each has to be
  // refused for every target other than its own order.
  const std::pair<std::vector<int64_t>, OrderEnum> misfits[] = {
      {{3, 4, 5}, BCHW}, {{1, 2, 3, 4, 5}, BCHW}, {{4, 5}, HWC}, {{1, 4, 5, 3, 2}, BHWC}};
  for (const auto& [sizes, order] : misfits) {
    KestoTensor t(at::zeros(sizes), UNKNOWN_ORDER, RGB, ZERO_TO_ONE);
    t.order = order;
    for (OrderEnum target : {BTCHW, HWC, BCHW, BHWC}) {
      if (target == order) continue;
      const auto f = testing::failureOf([&] { convertOrder(t, target); });
      EXPECT_EQ(f.kind, "invalid_argument") << orderName(order) << " -> " << orderName(target);
      EXPECT_EQ(f.what, "tensor rank does not fit its order");
    }
  }
}

}  // namespace
}  // namespace kesto::ml_core
