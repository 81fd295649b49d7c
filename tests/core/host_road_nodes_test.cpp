// Host-memory sources, tag conversions, host-copy preparation, shape and
// indexing nodes in the build without evaluation: output descriptions,
// refusals at construction, hashing of index lists and of memory sources.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "computation_graph/graph_serialization.h"
#include "computation_graph/nodes/creation_nodes.h"
#include "computation_graph/nodes/host_memory_nodes.h"
#include "computation_graph/nodes/shape_nodes.h"
#include "computation_graph/nodes/tag_nodes.h"
#include "computation_graph/nodes/value_nodes.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/host_road_ops.h"
#include "failure.h"
#include "host_road_graph_hash.h"
#include "roundtrip_graphs.h"

namespace {

namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
using kesto::NodePtr;
using kesto::testing::failureOf;
using ml::KestoIndex;
using ml::Slice;
using Handle = std::shared_ptr<ops::BaseOp>;

// Builds graph nodes over a zero-filled CPU FLOAT_32 source and checks, without evaluating
// anything, the sizes, order and colour format each node reports, the failure kind and text each
// unsound construction raises, and how index lists, memory sources, LAB norms and a forgetful host
// fetcher enter the node hash. The `zeros` helper wraps each source in a shared `BaseOp`, so it
// can be passed straight into the op constructors. Refusals are caught by `failureOf`, which
// reports a failure's kind, message and log. The last check compares the hash of a shared graph
// with a stored constant.
Handle zeros(std::vector<int64_t> sizes, ml::OrderEnum order, ml::ColorFormatEnum format = ml::RGB) {
  return std::make_shared<ops::BaseOp>(kesto::ZerosOp::make<0>(sizes, order, ml::CPU, ml::FLOAT_32, format));
}

// Reads the sizes the node was described with at construction; nothing is run to obtain them.
std::vector<int64_t> sizes_of(const ops::BaseOp& op) { return op.get_node()->get_sizes(); }

// One row of the description table: a label for failure output, a deferred builder, and the sizes,
// order and colour format the built node must report.
struct Described {
  const char* what;
  // The builder is deferred so that each graph is made inside the loop, and a throwing constructor
  // fails only its own row.
  std::function<ops::BaseOp()> build;
  std::vector<int64_t> sizes;
  ml::OrderEnum order;
  ml::ColorFormatEnum format;
};

TEST(HostRoadDescriptions, FollowTheValueTheRunProduces) {
  // Worked rows: EnsureOrder moves HWC {8,6,3} to BCHW {1,3,8,6}. MakeDivByNumber by 16 rounds 100
  // up to 112 and 150 up to 160, while 50 leaves both unchanged. In BCHW, the pad {1,2,3,4} adds
  // 1+2 to width 20 (giving 23) and 3+4 to height 10 (giving 17). Repeat {1,1,2,3} turns 4×5 into
  // 8×15. In the second cat, the BHWC input {1,4,4,3} is read as BCHW {1,3,4,4}, so width 4+4
  // gives 8.
  const Described cases[] = {
      {"order HWC to BCHW", [] { return ops::EnsureOrderOp(zeros({8, 6, 3}, ml::HWC), ml::BCHW); }, {1, 3, 8, 6},
       ml::BCHW, ml::RGB},
      {"colour RGB to BGRA in BHWC: channels last",
       [] { return ops::ToColorOp(zeros({1, 8, 6, 3}, ml::BHWC), ml::BGRA); }, {1, 8, 6, 4}, ml::BHWC, ml::BGRA},
      {"colour to LAB from BHWC ARGB", [] { return ops::ToColorOp(zeros({1, 64, 64, 4}, ml::BHWC, ml::ARGB), ml::LAB); },
       {1, 64, 64, 3}, ml::BHWC, ml::LAB},
      {"colour to arbitrary channels keeps the input",
       [] { return ops::ToColorOp(zeros({1, 3, 4, 4}, ml::BCHW), ml::ARBITRARY_CHANNELS); }, {1, 3, 4, 4}, ml::BCHW,
       ml::RGB},
      {"host copy to BGRA in BHWC",
       [] {
         // From BCHW {1,3,64,32}, BHWC BGRA gives {1,64,32,4}: height and width move forward and
         // the channel count becomes four.
         return ops::PrepareForHostCopyOP(zeros({1, 3, 64, 32}, ml::BCHW), ml::KESTO_BYTE, ml::BGRA, ml::BHWC,
                                          ml::ZERO_TO_255, ml::MPS);
       },
       {1, 64, 32, 4}, ml::BHWC, ml::BGRA},
      {"host copy to arbitrary channels keeps format and channels",
       [] {
         // ARBITRARY_CHANNELS leaves the format RGB and the 3 channels as they were. HWC drops the
         // batch of 1, giving {4,5,3}.
         return ops::PrepareForHostCopyOP(zeros({1, 3, 4, 5}, ml::BCHW), ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::HWC,
                                          ml::ZERO_TO_ONE, ml::CPU);
       },
       {4, 5, 3}, ml::HWC, ml::RGB},
      {"divisible by 16", [] { return ops::MakeDivByNumberOp(zeros({1, 3, 100, 150}, ml::BCHW), 16); }, {1, 3, 112, 160},
       ml::BCHW, ml::RGB},
      {"divisible by 50", [] { return ops::MakeDivByNumberOp(zeros({1, 3, 100, 150}, ml::BCHW), 50); }, {1, 3, 100, 150},
       ml::BCHW, ml::RGB},
      {"pad in BCHW: first pair on the width",
       [] { return ops::PadOp(zeros({1, 3, 10, 20}, ml::BCHW), {1, 2, 3, 4}, ml::PAD_CONSTANT); }, {1, 3, 17, 23},
       ml::BCHW, ml::RGB},
      {"pad an HWC image", [] { return ops::PadOp(zeros({10, 20, 3}, ml::HWC), {1, 1, 2, 0}, ml::PAD_REPLICATE); },
       {12, 22, 3}, ml::HWC, ml::RGB},
      {"repeat", [] { return ops::RepeatOp(zeros({1, 3, 4, 5}, ml::BCHW), {1, 1, 2, 3}, ml::R); }, {1, 3, 8, 15},
       ml::BCHW, ml::R},
      {"brackets", [] { return ops::BracketsIndexOp(zeros({2, 3, 4, 5}, ml::BCHW), 1); }, {3, 4, 5}, ml::CHW, ml::RGB},
      {"view", [] { return ops::ViewOp(zeros({1, 3, 4, 4}, ml::BCHW), {3, 16}, ml::CH, ml::R); }, {3, 16}, ml::CH,
       ml::R},
      {"cat on channels", [] { return ops::CatOp({zeros({1, 3, 4, 4}, ml::BCHW), zeros({1, 1, 4, 4}, ml::BCHW)}, 1); },
       {1, 4, 4, 4}, ml::BCHW, ml::RGB},
      {"cat of a later input in another order",
       [] { return ops::CatOp({zeros({1, 3, 4, 4}, ml::BCHW), zeros({1, 4, 4, 3}, ml::BHWC)}, 3, ml::R); },
       {1, 3, 4, 8}, ml::BCHW, ml::R},
      {"index: slice and integer (the integer drops its dimension)",
       [] { return ops::IndexOp(zeros({4, 5}, ml::HW), {KestoIndex(Slice(1, 3)), 0}); }, {2}, ml::HW, ml::RGB},
      {"index: slice beyond the end, negative start",
       [] { return ops::IndexOp(zeros({5, 10}, ml::HW), {KestoIndex(Slice(2, 10)), KestoIndex(Slice(-3, 4))}); },
       {3, 0}, ml::HW, ml::RGB},
      {"index: stepped slice", [] { return ops::IndexOp(zeros({10}, ml::W), {KestoIndex(Slice(1, 10, 3))}); }, {3},
       ml::W, ml::RGB},
      {"index: node entry", [] { return ops::IndexOp(zeros({10, 2}, ml::HW), {KestoIndex(zeros({3}, ml::W))}); },
       {-1, 2}, ml::HW, ml::RGB},
  };
  // Each row is built and read on its own, and the label is streamed so that a mismatch names its
  // row.
  for (const auto& c : cases) {
    const ops::BaseOp op = c.build();
    // In the index rows, Slice(1,3) on 4 keeps 2 and the integer removes a dimension, giving {2}.
    // Slice(2,10) on 5 clamps to 3. Slice(-3,4) on 10 starts at 7, past its stop, and keeps 0.
    // Slice(1,10,3) keeps 1, 4 and 7. A node entry leaves its dimension unknown as -1.
    EXPECT_EQ(sizes_of(op), c.sizes) << c.what;
    // Index rows keep HW even after dropping a dimension, and brackets report CHW after removing
    // the batch.
    EXPECT_EQ(op.get_node()->get_order(), c.order) << c.what;
    EXPECT_EQ(op.get_node()->get_color_format(), c.format) << c.what;
  }
}

TEST(HostRoadDescriptions, RawMemoryIsDescribedByItsMetadata) {
  const auto memory = kesto::testing::sample_memory();
  const ops::FromRawMemoryOp op(memory);
  // The metadata comes from the node's element options, not from the op wrapper.
  const auto& meta = op.get_node()->element_options_ref().meta_tensor();
  // The sizes and every metadata field are taken from the sample memory object as given.
  EXPECT_EQ(sizes_of(op), (std::vector<int64_t>{3, 5, 4}));
  EXPECT_EQ(meta.order(), basic_types::HWC);
  EXPECT_EQ(meta.data_type(), basic_types::KESTO_BYTE);
  EXPECT_EQ(meta.color_format(), basic_types::BGRA);
  EXPECT_EQ(meta.normalization().norm(), basic_types::ZERO_TO_255);
  EXPECT_EQ(meta.device(), basic_types::CPU);
}

// One refused construction: a label, a builder expected to throw, and the failure kind and message
// text the throw must carry.
struct Refused {
  const char* what;
  std::function<void()> build;
  std::string kind;
  std::string what_text;
};

TEST(HostRoadConstruction, RefusesWhatCannotBeBuiltSoundly) {
  // Three rows (an empty cat, an index list holding a new axis, and an odd pad count) expect only
  // a generic std::exception, so their message is the bare type text. Every other row pins an
  // invalid_argument with its exact message, including the offending number: 7 lines against a
  // dimension of 6, or a cat dimension of -5 or 4 against rank 4.
  const Refused cases[] = {
      {"empty memory object", [] { ops::FromRawMemoryOp(nullptr); }, "invalid_argument",
       "raw memory node built without a memory object"},
      {"empty fetcher", [] { ops::FromRawMemoryFetcherOp(nullptr, ml::CPU); }, "invalid_argument",
       "raw memory fetcher node built without a fetcher"},
      {"divisible by 0", [] { ops::MakeDivByNumberOp(zeros({1, 3, 4, 4}, ml::BCHW), 0); }, "invalid_argument",
       "sizes can only be made divisible by a number of at least 1, not 0"},
      {"divisible by -8", [] { ops::MakeDivByNumberOp(zeros({1, 3, 4, 4}, ml::BCHW), -8); }, "invalid_argument",
       "sizes can only be made divisible by a number of at least 1, not -8"},
      {"mirror wider than the image",
       [] { kesto::ExtendMirrorOp::make<0>(kesto::ZerosOp::make<0>(std::vector<int64_t>{1, 3, 4, 6}, ml::BCHW, ml::CPU,
                                                                   ml::FLOAT_32, ml::RGB),
                                           0u, 7); },
       "invalid_argument", "cannot extend a border by 7 lines of an image dimension of 6"},
      {"negative repeat width",
       [] { kesto::ExtendRepeatOp::make<0>(kesto::ZerosOp::make<0>(std::vector<int64_t>{1, 3, 4, 6}, ml::BCHW, ml::CPU,
                                                                   ml::FLOAT_32, ml::RGB),
                                           3u, -1); },
       "invalid_argument", "cannot extend a border by -1 lines"},
      {"cat dimension beyond the rank", [] { ops::CatOp({zeros({1, 3, 4, 4}, ml::BCHW)}, 4); }, "invalid_argument",
       "cat dimension 4 is outside the 4 dimensions of its first input"},
      {"cat dimension below the rank", [] { ops::CatOp({zeros({1, 3, 4, 4}, ml::BCHW)}, -5); }, "invalid_argument",
       "cat dimension -5 is outside the 4 dimensions of its first input"},
      {"cat of nothing", [] { ops::CatOp({}, 0); }, "exception", "std::exception"},
      {"index list longer than the input",
       [] { ops::IndexOp(zeros({4, 5}, ml::HW), {0, 1, 2}); }, "invalid_argument",
       "index list of 3 entries is longer than the 2 dimensions of its input"},
      {"index put list longer than the input",
       [] { ops::IndexPutOp(zeros({4, 5}, ml::HW), {0, 1, 2}, 1.0); }, "invalid_argument",
       "index list of 3 entries is longer than the 2 dimensions of its input"},
      {"index with a new axis", [] { ops::IndexOp(zeros({4, 5}, ml::HW), {KestoIndex()}); }, "exception",
       "std::exception"},
      {"colour of a description that is not a tensor",
       [] { ops::ToColorOp(std::make_shared<ops::BaseOp>(kesto::FromIntOp::make<0>(3)), ml::BGR); }, "invalid_argument",
       "cannot set a colour format on a description that is not a tensor"},
      {"colour with too few sizes for its order",
       [] { ops::ToColorOp(std::make_shared<ops::BaseOp>(kesto::ViewOp::make<0>(kesto::ZerosOp::make<0>(
                                                              std::vector<int64_t>{4}, ml::W, ml::CPU, ml::FLOAT_32, ml::RGB),
                                                          std::vector<int64_t>{4}, ml::BCHW, ml::RGB)),
                           ml::BGR); },
       "invalid_argument", "description has no channel size to set"},
      {"pad with an odd count", [] { ops::PadOp(zeros({1, 3, 4, 4}, ml::BCHW), {1, 2, 3}, ml::PAD_CONSTANT); },
       "exception", "std::exception"},
  };
  // `failureOf` runs the builder and records what it threw; both kind and text must match exactly.
  for (const auto& c : cases) {
    const auto f = failureOf(c.build);
    EXPECT_EQ(f.kind, c.kind) << c.what;
    EXPECT_EQ(f.what, c.what_text) << c.what;
  }
}

// A default-constructed `KestoIndex`, the new-axis entry, must hash differently from leaving it
// out and from the integers 0 and -1 in its place, while an identical list hashes the same each
// time.
TEST(HostRoadHashing, ANewAxisEntryHashesAsAMarkerOfItsOwn) {
  const Handle x = zeros({1, 3, 4, 4}, ml::BCHW);
  // The input and the put value stay fixed, so only the index list can change the hash.
  const auto hash_of = [&](std::vector<KestoIndex> list) { return ops::IndexPutOp(x, std::move(list), 1.0).hash(); };
  const auto none_first = hash_of({KestoIndex(), KestoIndex(Slice(0, 1)), 2});
  EXPECT_EQ(none_first, hash_of({KestoIndex(), KestoIndex(Slice(0, 1)), 2}));
  EXPECT_NE(none_first, hash_of({KestoIndex(Slice(0, 1)), 2}));
  EXPECT_NE(none_first, hash_of({0, KestoIndex(Slice(0, 1)), 2}));
  EXPECT_NE(none_first, hash_of({-1, KestoIndex(Slice(0, 1)), 2}));
  // Lists without a new axis hash as they always did.
  EXPECT_EQ(hash_of({KestoIndex(Slice(0, 1)), 2}), hash_of({KestoIndex(Slice(0, 1)), 2}));
}

// A memory block that carries its own `KestoHash` is hashed by that value alone, so blocks with
// different bytes hash alike. Node equality still tells distinct memory objects apart.
TEST(HostRoadHashing, MemorySourcesHashTheMetadataHashOnly) {
  std::vector<float> a(6, 1.0f);
  std::vector<float> b(6, 2.0f);
  const ml::KestoHash hash(1, 2, 3, 4);
  // Six floats fill the declared sizes {1,2,3}; both blocks share the same metadata and hash and
  // differ only in their bytes.
  const auto block = [&](std::vector<float>& bytes) {
    return std::make_shared<kesto::RawMemoryObject>(bytes.data(), ml::FLOAT_32, ml::RGB, std::vector<int64_t>{1, 2, 3},
                                                    ml::HWC, ml::ZERO_TO_ONE, ml::CPU, hash, false);
  };
  const auto first = block(a);
  const ops::FromRawMemoryOp one(first);
  const ops::FromRawMemoryOp same(first);
  const ops::FromRawMemoryOp other(block(b));
  // The hashes are equal although `a` holds 1.0 and `b` holds 2.0 throughout.
  EXPECT_EQ(ops::BaseOp(one).hash(), ops::BaseOp(other).hash());
  // Two nodes over the very same memory object compare equal; nodes over different objects do not,
  // whatever their hash.
  EXPECT_TRUE(one.get_node()->is_equal(same.get_node().get()));
  EXPECT_FALSE(one.get_node()->is_equal(other.get_node().get()));
  // A memory source has no child nodes.
  EXPECT_TRUE(one.get_node()->get_children().empty());

  // Without a hash of its own the block's bytes decide.
  const auto own = [&](std::vector<float>& bytes) {
    // With `std::nullopt` in place of a hash, the hash depends on the bytes, so `a` and `b`
    // differ.
    return ops::BaseOp(ops::FromRawMemoryOp(std::make_shared<kesto::RawMemoryObject>(
                           bytes.data(), ml::FLOAT_32, ml::RGB, std::vector<int64_t>{1, 2, 3}, ml::HWC, ml::ZERO_TO_ONE,
                           ml::CPU, std::nullopt, false)))
        .hash();
  };
  EXPECT_NE(own(a), own(b));
}

// Giving LAB norms changes both the hash and the constructor index (0 without norms, 1 with them).
TEST(HostRoadHashing, LabNormsEnterOnlyWhenGiven) {
  const Handle x = zeros({1, 3, 4, 4}, ml::BCHW);
  const ops::ToColorOp plain(x, ml::LAB);
  const ops::ToColorOp with_norms(x, ml::LAB, ml::LAB_NORMS{100.0, 50.0, 110.0});
  EXPECT_NE(ops::BaseOp(plain).hash(), ops::BaseOp(with_norms).hash());
  // Equality is one-sided here: the plain node counts as equal to the one with norms, but not the
  // other way round.
  EXPECT_TRUE(plain.get_node()->is_equal(with_norms.get_node().get()));
  EXPECT_FALSE(with_norms.get_node()->is_equal(plain.get_node().get()));
  EXPECT_EQ(plain.get_node()->get_constructor_index(), 0);
  EXPECT_EQ(with_norms.get_node()->get_constructor_index(), 1);
}

// A host fetcher that describes its memory a given number of times, then
// answers no metadata.
class ForgetfulFetcher final : public kesto::RawMemoryFetcher {
 public:
  // `answers` is how many metadata requests are answered before the fetcher returns null.
  explicit ForgetfulFetcher(int answers) : answers_(answers) {}
  kesto::RawMemoryFetchResult fetch() override { return {1, nullptr}; }
  // The old count is compared before the decrement. With 1, the first call answers and every later
  // call returns null. With 0, even the first call returns null.
  std::shared_ptr<kesto::RawMemoryMetadata> get_metadata() override {
    if (answers_-- <= 0) return nullptr;
    return std::make_shared<kesto::RawMemoryMetadata>(ml::HWC, ml::FLOAT_32, ml::RGB, ml::ZERO_TO_ONE,
                                                      std::vector<int64_t>{2, 2, 3}, ml::KestoHash(1, 2, 3, 4),
                                                      ml::CPU);
  }
  std::string to_string() override { return "forgetful"; }
  bool query_flag() override { return false; }
  int query_number() override { return 0; }

 private:
  // Remaining answers. It keeps falling on every call, and once it reaches zero each request gets
  // null.
  int answers_;
};

// The metadata is read again wherever it is needed; a fetcher that stops
// answering is refused there with the reason, as at construction.
TEST(HostRoadHashing, AFetcherThatStopsDescribingItsMemoryIsRefusedWhereverItIsRead) {
  const std::string text = "raw memory fetcher describes no memory";
  // With no answers at all, construction itself is refused with the same reason text.
  const auto never = failureOf([] { ops::FromRawMemoryFetcherOp(std::make_shared<ForgetfulFetcher>(0), ml::CPU); });
  EXPECT_EQ(never.kind, "invalid_argument");
  EXPECT_EQ(never.what, text);

  // The ways of reading a node again that must each meet the same refusal.
  const struct {
    const char* what;
    std::function<void(ops::BaseOp&)> use;
  } uses[] = {
      {"hash", [](ops::BaseOp& op) { op.hash(); }},
      {"serialisation", [](ops::BaseOp& op) { kesto::computation_graph::serialize_graph(op); }},
  };
  for (const auto& use : uses) {
    SCOPED_TRACE(use.what);
    // A fresh fetcher per use. Construction takes its single answer, and the next read finds no
    // metadata.
    ops::FromRawMemoryFetcherOp op(std::make_shared<ForgetfulFetcher>(1), ml::CPU);
    // The sizes from the one answer stay readable after construction, without a further request.
    EXPECT_EQ(op.get_node()->get_sizes(), (std::vector<int64_t>{2, 2, 3}));
    const auto f = failureOf([&] { use.use(op); });
    EXPECT_EQ(f.kind, "invalid_argument");
    EXPECT_EQ(f.what, text);
    // The reason is also the last entry in the captured log, not only the exception text.
    ASSERT_FALSE(f.log.empty());
    EXPECT_EQ(f.log.back().text, text);
  }
}

// Both builds hash the graphs of these node types alike.
TEST(HostRoadHashing, SlimBuildHashesTheFixedValue) {
  // Recomputes the hash of a fixed graph of these node types and requires the stored constant.
  EXPECT_EQ(kesto::testing::host_road_graph_hash(), kesto::testing::kHostRoadGraphHash);
}

}  // namespace
