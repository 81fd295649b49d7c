// The host's road in and out: raw host memory through conversions and back
// through the host-copy preparation, colour conversions against OpenCV and
// the colour kernels' own constants, the shape and border kernels, and the
// runs of the host-memory, tag, shape and indexing nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ATen/ATen.h>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/graph_serialization.h"
#include "computation_graph/nodes/full/from_cv_mat_op.h"
#include "computation_graph/nodes/full/from_image_file_op.h"
#include "computation_graph/nodes/host_memory_nodes.h"
#include "computation_graph/nodes/shape_nodes.h"
#include "computation_graph/nodes/tag_nodes.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/full/image_file_ops.h"
#include "computation_graph/ops/host_road_ops.h"
#include "failure.h"
#include "host_road_graph_hash.h"
#include "image/full/color_conversion.h"
#include "image/full/host_copy.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/shape_ops.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"
#include "ml_core/progress.h"
#include "models/full/result_cache.h"

namespace {

namespace ops = kesto::ops;
namespace ml = kesto::ml_core;
namespace cg = kesto::computation_graph;
using kesto::testing::failureOf;
using ml::KestoIndex;
using ml::KestoTensor;
using ml::Slice;
using Handle = std::shared_ptr<ops::BaseOp>;

// Wraps any op type in a BaseOp handle, so the tests can chain and store different ops alike.
template <class Op, class... A>
Handle make(A&&... args) {
  return std::make_shared<Op>(std::forward<A>(args)...);
}

// Evaluates the node under root with a fresh GraphEvaluatorImpl. A nonzero status is recorded as a
// failure, but EXPECT_EQ does not stop the helper, so it still goes on to get_tensor.
KestoTensor value_of(const Handle& root) {
  cg::GraphEvaluatorImpl evaluator(std::dynamic_pointer_cast<kesto::NodeOp>(root->get_node()), false);
  const auto result = evaluator.evaluate_graph(nullptr);
  EXPECT_EQ(result.status, 0);
  return result.value.get_tensor();
}

// Deterministic bytes of a block: 8-bit, 16-bit (up to 32768) or float.
std::vector<uint8_t> block_bytes(ml::DataTypeEnum type, int64_t count) {
  // Sizes the buffer as count elements of the type's block size; the loop writes 1, 2 or 4 bytes
  // per element.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(count * ml::blockSizeOfType(type)));
  for (int64_t i = 0; i < count; ++i) {
    // Multiplies the index by a fixed constant in 64-bit arithmetic and drops the low 7 bits,
    // which gives varied but repeatable values. For i = 1 that is 2654435761 >> 7 = 20737779.
    const uint32_t v = static_cast<uint32_t>(i * 2654435761u >> 7);
    if (type == ml::KESTO_BYTE) {
      // Keeps the low 8 bits: 243 for i = 1.
      bytes[i] = static_cast<uint8_t>(v);
    } else if (type == ml::SHORT) {
      // Taken modulo 32769, so each value lies in 0..32768 and the block fits its ZERO_TO_32768
      // tag.
      const uint16_t s = static_cast<uint16_t>(v % 32769);
      std::memcpy(&bytes[2 * i], &s, 2);
    } else {
      // Steps of 1/999 from 0 up to exactly 1, within the 0..1 tag.
      const float f = static_cast<float>(v % 1000) / 999.0f;
      std::memcpy(&bytes[4 * i], &f, 4);
    }
  }
  return bytes;
}

// The product of the sizes. An empty list gives 1.
int64_t element_count(const std::vector<int64_t>& sizes) {
  int64_t n = 1;
  for (int64_t s : sizes) n *= s;
  return n;
}

// One round trip. The host block's type, format, range, order and sizes come first, then the
// format, range and order it passes through, before it is brought back to the block's form.
struct HostRoadRow {
  const char* what;
  ml::DataTypeEnum type;
  ml::ColorFormatEnum format;
  ml::ValueRangeEnum range;
  ml::OrderEnum order;
  std::vector<int64_t> sizes;
  ml::ColorFormatEnum through_format;  // ARBITRARY_CHANNELS: no colour step
  ml::ValueRangeEnum through_range;
  ml::OrderEnum through_order;
  double tolerance;  // 0: byte-exact
};

// The largest absolute difference between the elements of two blocks read as type. Both must hold
// at least count elements of it.
double max_difference(ml::DataTypeEnum type, const void* a, const void* b, int64_t count) {
  double worst = 0;
  for (int64_t i = 0; i < count; ++i) {
    double x = 0;
    double y = 0;
    if (type == ml::KESTO_BYTE) {
      x = static_cast<const uint8_t*>(a)[i];
      y = static_cast<const uint8_t*>(b)[i];
    } else if (type == ml::SHORT) {
      x = static_cast<const uint16_t*>(a)[i];
      y = static_cast<const uint16_t*>(b)[i];
    } else {
      x = static_cast<const float*>(a)[i];
      y = static_cast<const float*>(b)[i];
    }
    worst = std::max(worst, std::abs(x - y));
  }
  return worst;
}

TEST(HostRoad, HostMemoryComesBackThroughTheHostCopyByteExactWhereLossless) {
  // Seven rows are expected back byte for byte. The 8-bit row through -1..1 may be off by 1, and
  // the float row through LAB by 1e-5.
  const HostRoadRow rows[] = {
      {"8-bit BGRA HWC via 0..1 float in BCHW", ml::KESTO_BYTE, ml::BGRA, ml::ZERO_TO_255, ml::HWC, {6, 5, 4},
       ml::ARBITRARY_CHANNELS, ml::ZERO_TO_ONE, ml::BCHW, 0},
      {"8-bit BGRA HWC via ARGB", ml::KESTO_BYTE, ml::BGRA, ml::ZERO_TO_255, ml::HWC, {6, 5, 4}, ml::ARGB,
       ml::ZERO_TO_ONE, ml::BCHW, 0},
      {"8-bit RGB BHWC via BGR", ml::KESTO_BYTE, ml::RGB, ml::ZERO_TO_255, ml::BHWC, {1, 4, 7, 3}, ml::BGR,
       ml::ZERO_TO_ONE, ml::CHW, 0},
      {"8-bit RGB BCHW via BRG", ml::KESTO_BYTE, ml::RGB, ml::ZERO_TO_255, ml::BCHW, {1, 3, 4, 7}, ml::BRG,
       ml::ZERO_TO_255, ml::HWC, 0},
      {"16-bit R HW via 0..1", ml::SHORT, ml::R, ml::ZERO_TO_32768, ml::HW, {5, 9}, ml::ARBITRARY_CHANNELS,
       ml::ZERO_TO_ONE, ml::BCHW, 0},
      {"float RGB BCHW via BGR HWC", ml::FLOAT_32, ml::RGB, ml::ZERO_TO_ONE, ml::BCHW, {1, 3, 4, 6}, ml::BGR,
       ml::ZERO_TO_ONE, ml::HWC, 0},
      {"float arbitrary channels, range unknown", ml::FLOAT_32, ml::ARBITRARY_CHANNELS, ml::UNKNOWN_VALUE_RANGE,
       ml::CHW, {2, 3, 4}, ml::ARBITRARY_CHANNELS, ml::ZERO_TO_ONE, ml::BHWC, 0},
      {"8-bit RGB via -1..1 (not lossless)", ml::KESTO_BYTE, ml::RGB, ml::ZERO_TO_255, ml::HWC, {8, 8, 3},
       ml::ARBITRARY_CHANNELS, ml::MINUS_ONE_TO_ONE, ml::BCHW, 1},
      {"float RGB via LAB (not lossless)", ml::FLOAT_32, ml::RGB, ml::ZERO_TO_ONE, ml::BCHW, {1, 3, 4, 6}, ml::LAB,
       ml::ZERO_TO_ONE, ml::BCHW, 1e-5},
  };
  for (const auto& row : rows) {
    // Each row runs once without and once with a hash for the block.
    for (const bool with_hash : {false, true}) {
      const int64_t count = element_count(row.sizes);
      std::vector<uint8_t> bytes = block_bytes(row.type, count);
      std::optional<ml::KestoHash> hash;
      if (with_hash) hash = ml::KestoHash(11, 22, 33, 44);
      // Borrowed: the block stays the host's.
      auto memory = std::make_shared<kesto::RawMemoryObject>(bytes.data(), row.type, row.format, row.sizes, row.order,
                                                             row.range, ml::CPU, hash, false);
      Handle node = make<ops::FromRawMemoryOp>(memory);
      // A colour step is added only when the row names a format. The other rows go straight to the
      // range mapping and the order change.
      if (row.through_format != ml::ARBITRARY_CHANNELS) node = make<ops::ToColorOp>(node, row.through_format);
      node = make<ops::MapToRangeOp>(node, row.through_range);
      node = make<ops::EnsureOrderOp>(node, row.through_order);
      // The host-copy step asks for the block's own type, format, order and range, so the
      // described sizes must equal the input's.
      Handle root = make<ops::PrepareForHostCopyOP>(node, row.type, row.format, row.order, row.range, ml::CPU);
      EXPECT_EQ(root->get_sizes(), row.sizes) << row.what;

      cg::GraphEvaluator evaluator(root);
      // The raw-memory result must match the input block in sizes, type, order, colour format and
      // byte count before its bytes are compared.
      const auto result = evaluator.evaluateToRawMemory();
      ASSERT_EQ(result.status, 0) << row.what;
      const auto& out = *result.value;
      EXPECT_EQ(out.get_memory_sizes(), row.sizes) << row.what;
      EXPECT_EQ(out.get_type(), row.type) << row.what;
      EXPECT_EQ(out.get_order(), row.order) << row.what;
      EXPECT_EQ(out.get_color_format(), row.format) << row.what;
      ASSERT_EQ(out.get_memory_size(), static_cast<int64_t>(bytes.size())) << row.what;
      // Computed for every row but used only for rows with a tolerance; the others must match byte
      // for byte.
      const double difference = max_difference(row.type, out.get_data_ptr(), bytes.data(), count);
      if (row.tolerance == 0) {
        EXPECT_EQ(std::memcmp(out.get_data_ptr(), bytes.data(), bytes.size()), 0) << row.what;
      } else {
        EXPECT_LE(difference, row.tolerance) << row.what;
      }
    }
  }
}

TEST(HostRoad, RawMemoryRunReadsTheBlockInPlace) {
  std::vector<float> bytes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  auto memory = std::make_shared<kesto::RawMemoryObject>(bytes.data(), ml::FLOAT_32, ml::RGB,
                                                         std::vector<int64_t>{1, 2, 3}, ml::HWC, ml::ZERO_TO_ONE,
                                                         ml::CPU, std::nullopt, false);
  const auto node = kesto::FromRawMemoryOp::make<0>(memory);
  // The holders of the memory object before the run. The value made below must add exactly one.
  const long holders = memory.use_count();
  {
    const KestoTensor value = node->run().value.get_tensor();
    // The run's tensor points into the host vector itself: a plain run copies nothing.
    EXPECT_EQ(value.tensor.data_ptr(), static_cast<void*>(bytes.data()));
    EXPECT_EQ(value.tensor.sizes().vec(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(value.order, ml::HWC);
    EXPECT_EQ(value.value_range, ml::ZERO_TO_ONE);
    // The value keeps the memory object alive, not only the node.
    EXPECT_EQ(memory.use_count(), holders + 1);
  }
  // Once the value is gone the count is back, so the value held that one extra reference.
  EXPECT_EQ(memory.use_count(), holders);
}

// Whatever leaves an evaluation (the root's value, kept by the root node too,
// and result-cache entries) has bytes of its own: the host may overwrite or
// free its block once the evaluation is over.
TEST(HostRoad, ResultsNeverReadTheHostBlockAfterTheEvaluation) {
  const std::vector<int64_t> sizes = {2, 3, 4};
  const ml::KestoHash hash(5, 6, 7, 8);
  // Each call wraps the given block in a new raw-memory node: float BGRA HWC 2x3x4 under the same
  // fixed hash 5, 6, 7, 8.
  auto source = [&](std::vector<float>& bytes) {
    return make<ops::FromRawMemoryOp>(std::make_shared<kesto::RawMemoryObject>(
        bytes.data(), ml::FLOAT_32, ml::BGRA, sizes, ml::HWC, ml::ZERO_TO_ONE, ml::CPU, hash, false));
  };
  struct Row {
    const char* what;
    std::function<Handle(const Handle&)> root;
  };
  // The ops over the source: a 6x4 view, the slice 1..2 of the first dimension, a permutation to
  // CHW, and bracket index 1.
  const std::vector<Row> rows = {
      {"the source itself", [](const Handle& h) { return h; }},
      {"a view", [](const Handle& h) { return make<ops::ViewOp>(h, std::vector<int64_t>{6, 4}, ml::HW, ml::R); }},
      {"a slice", [](const Handle& h) { return make<ops::IndexOp>(h, std::vector<KestoIndex>{KestoIndex(Slice(1, 2))}); }},
      {"a permutation", [](const Handle& h) { return make<ops::EnsureOrderOp>(h, ml::CHW); }},
      {"a brackets index", [](const Handle& h) { return make<ops::BracketsIndexOp>(h, 1); }},
  };
  for (const auto& row : rows) {
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (cached ? ", cached" : ""));
      // The cache is shared by all evaluations and each source carries the same hash, so it is
      // cleared before each run. No entry from an earlier row or run may answer this one.
      kesto::workload_management::get_result_cache().clear();
      std::vector<float> bytes(24);
      // 0/24, 1/24 ... 23/24: distinct values, so a later read of the overwritten block shows.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<float>(i) / 24.0f;
      auto graph = [&](std::vector<float>& block) {
        Handle root = row.root(source(block));
        // Only the root is tagged for caching, and only in the cached runs.
        root->get_node()->set_tag_for_caching(cached);
        return root;
      };
      const Handle root = graph(bytes);
      const KestoTensor first = value_of(root);
      // clone gives the expected values storage of their own before the block changes.
      const at::Tensor expected = first.tensor.clone();
      // A second, raw-memory evaluation of the same root, made before the block changes.
      const auto out = cg::GraphEvaluator(root).evaluateToRawMemory();
      ASSERT_EQ(out.status, 0);

      // Every float of the block becomes -7. A result that still read the block would show -7.
      std::fill(bytes.begin(), bytes.end(), -7.0f);
      EXPECT_TRUE(at::equal(first.tensor, expected)) << "value handed back";
      // The same root, evaluated again after the overwrite, must still give the first values.
      EXPECT_TRUE(at::equal(value_of(root).tensor, expected)) << "value the root node kept";
      // The raw-memory result from before the overwrite is compared byte for byte with a
      // contiguous form of the expected tensor.
      EXPECT_EQ(std::memcmp(out.value->get_data_ptr(), expected.contiguous().data_ptr(), expected.nbytes()), 0);
      if (cached) {
        // Another block under the same hash is served from the cache.
        std::vector<float> other(24, 0.5f);
        // The other block holds 0.5 everywhere. Getting the first values back shows the cache
        // answered, and that its entry does not read the overwritten block.
        EXPECT_TRUE(at::equal(value_of(graph(other)).tensor, expected)) << "cache entry";
      }
    }
  }
  // Leaves the shared cache empty for the tests that follow.
  kesto::workload_management::get_result_cache().clear();
}

// A fetcher of a 2x2 block of ones whose first fetch can fail or throw.
class OnesFetcher final : public kesto::RawMemoryFetcher {
 public:
  // kDeliver delivers on every fetch. kFail makes the first fetch answer status 1 with no memory;
  // kThrow makes it throw.
  enum First { kDeliver, kFail, kThrow };
  explicit OnesFetcher(First first) : first_(first) {}
  kesto::RawMemoryFetchResult fetch() override {
    // The post-increment compares the old count, so only the first call sees 0 here, and after it
    // fetches is 1. So the throw below can also only hit the first call: the second call leaves
    // fetches at 2.
    if (fetches++ == 0 && first_ == kFail) return {1, nullptr};
    if (fetches == 1 && first_ == kThrow) throw std::runtime_error("the fetcher's first answer");
    std::vector<float> ones(4, 1.0f);
    // Each delivery is a 2x2 float block of ones, under the hash 9, 9, 9, 9 that the metadata also
    // gives.
    return {0, std::make_shared<kesto::RawMemoryObject>(ones.data(), ml::FLOAT_32, ml::R, std::vector<int64_t>{2, 2},
                                                        ml::HW, ml::ZERO_TO_ONE, ml::CPU, ml::KestoHash(9, 9, 9, 9),
                                                        true)};
  }
  std::shared_ptr<kesto::RawMemoryMetadata> get_metadata() override {
    // A post-decrement: with metadata_answers set to 1, the first call answers and every later
    // call returns null. The default 1 << 30 does not run out in these tests.
    if (metadata_answers-- <= 0) return nullptr;
    return std::make_shared<kesto::RawMemoryMetadata>(ml::HW, ml::FLOAT_32, ml::R, ml::ZERO_TO_ONE,
                                                      std::vector<int64_t>{2, 2}, ml::KestoHash(9, 9, 9, 9), ml::CPU);
  }
  std::string to_string() override { return "ones"; }
  bool query_flag() override { return false; }
  int query_number() override { return 0; }
  int fetches = 0;
  // Answers no metadata once these are used up.
  int metadata_answers = 1 << 30;

 private:
  First first_;
};

// Cancels before the node it is asked about the second time.
class CancelAfterFirstNode final : public ml::ProgressCallback {
 public:
  // A pre-increment: the first question is answered false and every later one true, so the
  // evaluation goes past one node and is cancelled before the next.
  bool is_cancelled() override { return ++asked > 1; }
  void on_progress() override {}
  int asked = 0;
};

// One evaluation of ones + view(host block of 5) that stops early; the host
// then unmaps or overwrites its block, and the same root is evaluated again
// (by the same evaluator or a new one). Runs in a child process, so that a
// read of the unmapped block shows as a signal. Answers an empty text when
// every check held, else what went wrong.
struct StoppedEvaluation {
  // stop picks how the first call ends, unmap whether the host unmaps or overwrites its block,
  // resume whether the second call uses the same evaluator, and cached whether the root is tagged
  // for caching.
  enum Stop { kCancel, kNodeFails, kNodeThrows } stop;
  bool unmap;
  bool resume;
  bool cached;
};

std::string stopped_then_evaluated_again(const StoppedEvaluation& c) {
  // Logging is turned off so the child's expected failures write nothing.
  kesto::Logging::logger.setLoggingLevel(kesto::Logging::off);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // One private anonymous page holds the host's block, so munmap really takes it away and a later
  // read raises a signal.
  void* mapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return "mmap failed";
  auto* block = static_cast<float*>(mapped);
  // Four floats of 5 make the 2x2 block.
  std::fill(block, block + 4, 5.0f);
  auto graph = [&](float* pixels, OnesFetcher::First first) {
    // The hash is made from the pixels: 5s under the same hash wherever they lie.
    const Handle source = make<ops::FromRawMemoryOp>(std::make_shared<kesto::RawMemoryObject>(
        pixels, ml::FLOAT_32, ml::R, std::vector<int64_t>{2, 2}, ml::HW, ml::ZERO_TO_ONE, ml::CPU, std::nullopt,
        false));
    // A same-size view is the first node over the source.
    const Handle view = make<ops::ViewOp>(source, std::vector<int64_t>{2, 2}, ml::HW, ml::R);
    // The last input is evaluated first: the source and its view, then the
    // fetcher, then the sum.
    Handle root = make<ops::AddOp>(make<ops::FromRawMemoryFetcherOp>(std::make_shared<OnesFetcher>(first), ml::CPU),
                                   view);
    root->get_node()->set_tag_for_caching(c.cached);
    return root;
  };
  // Maps the stop to the fetcher's first answer: failing status, throw, or plain delivery for a
  // cancelled run.
  const OnesFetcher::First first = c.stop == StoppedEvaluation::kNodeFails    ? OnesFetcher::kFail
                                   : c.stop == StoppedEvaluation::kNodeThrows ? OnesFetcher::kThrow
                                                                              : OnesFetcher::kDeliver;
  const Handle root = graph(block, first);
  auto evaluator = std::make_unique<cg::GraphEvaluator>(root);
  int status = -1;
  // A throwing fetcher leaves the call by a runtime_error, which counts as status 3 here. A cancel
  // must give 2, and a failing fetcher its own status 1.
  try {
    if (c.stop == StoppedEvaluation::kCancel) {
      status = evaluator->evaluateToRawMemory(std::make_shared<CancelAfterFirstNode>()).status;
    } else {
      status = evaluator->evaluateToRawMemory().status;
    }
  } catch (const std::runtime_error&) {
    status = 3;
  }
  const int expected_status = c.stop == StoppedEvaluation::kCancel ? 2 : c.stop == StoppedEvaluation::kNodeFails ? 1 : 3;
  // Any other first outcome ends the case with that status in the child's text.
  if (status != expected_status) return "the first call ended with " + std::to_string(status);

  // The host's move once the call returns: it unmaps the page or overwrites the 5s with 9s. Either
  // way, a value still reading the block shows as a signal or a wrong sum.
  if (c.unmap) {
    if (munmap(mapped, page) != 0) return "munmap failed";
  } else {
    std::fill(block, block + 4, 9.0f);
  }
  // Without resume, a new evaluator takes the same root; with it, the stopped evaluator is called
  // again.
  if (!c.resume) evaluator = std::make_unique<cg::GraphEvaluator>(root);
  // The second call must succeed with the fetcher now delivering ones.
  const auto out = evaluator->evaluateToRawMemory();
  if (out.status != 0) return "the second call ended with " + std::to_string(out.status);
  const auto* sum = static_cast<const float*>(out.value->get_data_ptr());
  // Each of the four sums must be 1 + 5 = 6: the 5s the block held during the first call, not 9 +
  // 1 = 10.
  for (int i = 0; i < 4; ++i) {
    if (sum[i] != 6.0f) return "the sum holds " + std::to_string(sum[i]) + " instead of 6";
  }
  if (c.cached) {
    // A fresh graph over fresh 5s has the root's hash: the cache serves it.
    std::vector<float> fresh(4, 5.0f);
    // A fresh graph over a fresh vector of 5s with a fetcher that delivers at once; the first sum
    // must again be 6.
    const auto again = cg::GraphEvaluator(graph(fresh.data(), OnesFetcher::kDeliver)).evaluateToRawMemory();
    if (again.status != 0) return "the fresh graph ended with " + std::to_string(again.status);
    if (static_cast<const float*>(again.value->get_data_ptr())[0] != 6.0f) {
      return "the cache serves " + std::to_string(static_cast<const float*>(again.value->get_data_ptr())[0]);
    }
  }
  // Unmaps only when the case kept the page mapped.
  if (!c.unmap) munmap(mapped, page);
  // An empty text means every check held.
  return {};
}

// An evaluation that is cancelled, or stopped by a later node that fails or
// throws, leaves values behind for the next call. None of them may still
// read the host's block: the host may free or reuse it once the call
// returns, whatever its outcome.
TEST(HostRoad, StoppedEvaluationsLeaveNothingThatReadsTheHostBlock) {
  using S = StoppedEvaluation;
  // 3 x 2 x 2 x 2 = 24 cases, each in a child process of its own.
  for (const S::Stop stop : {S::kCancel, S::kNodeFails, S::kNodeThrows}) {
    for (const bool unmap : {true, false}) {
      for (const bool resume : {true, false}) {
        for (const bool cached : {false, true}) {
          const S c{stop, unmap, resume, cached};
          SCOPED_TRACE(std::string(stop == S::kCancel ? "cancelled" : stop == S::kNodeFails ? "node fails" : "node throws") +
                       (unmap ? ", block unmapped" : ", block overwritten") +
                       (resume ? ", same evaluator" : ", new evaluator") + (cached ? ", root cached" : ""));
          // The child sends its problem text through a pipe. It exits 0 when all held, 1 with a
          // problem, and 3 when the pipe write fails.
          int pipe_ends[2];
          ASSERT_EQ(pipe(pipe_ends), 0);
          const pid_t child = fork();
          ASSERT_GE(child, 0);
          if (child == 0) {
            // The child keeps only the write end. The parent closes that end below, so its read
            // loop ends once the child exits.
            close(pipe_ends[0]);
            const std::string problem = stopped_then_evaluated_again(c);
            if (!problem.empty() && write(pipe_ends[1], problem.data(), problem.size()) < 0) _exit(3);
            // _exit ends the child without running exit handlers or static destructors.
            _exit(problem.empty() ? 0 : 1);
          }
          close(pipe_ends[1]);
          std::string problem;
          char buffer[256];
          // Collects everything the child wrote, up to end of file or a read error.
          for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) problem.append(buffer, got);
          close(pipe_ends[0]);
          int wait_status = 0;
          ASSERT_EQ(waitpid(child, &wait_status, 0), child);
          // A signal, such as one from reading the unmapped page, fails the case, and so does any
          // nonzero exit, shown with the child's text.
          EXPECT_FALSE(WIFSIGNALED(wait_status)) << "the child died of signal " << WTERMSIG(wait_status);
          EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << problem;
        }
      }
    }
  }
}

// A cached evaluation hashes the fetcher's node: a fetcher that answers no
// metadata by then fails the call with the reason.
TEST(HostRoad, CachedEvaluationRefusesAFetcherThatStopsDescribingItsMemory) {
  auto fetcher = std::make_shared<OnesFetcher>(OnesFetcher::kDeliver);
  // A single answer, used up before the cached evaluation hashes the fetcher's node; that hashing
  // then gets null.
  fetcher->metadata_answers = 1;
  // Adds 1.0 to the fetched block, so the root is not the fetcher node itself.
  const Handle root = make<ops::AddOp>(make<ops::FromRawMemoryFetcherOp>(fetcher, ml::CPU), 1.0);
  root->get_node()->set_tag_for_caching(true);
  const auto f = failureOf([&] { cg::GraphEvaluator(root).evaluateToRawMemory(); });
  EXPECT_EQ(f.kind, "invalid_argument");
  EXPECT_EQ(f.what, "raw memory fetcher describes no memory");
  // The call is refused before any fetch.
  EXPECT_EQ(fetcher->fetches, 0);
}

// Every fetch answers the status and memory given at construction and counts the call. The
// metadata always describes a 2x2 HW R block of type_ in 0..32768 under the given hash.
class TestFetcher final : public kesto::RawMemoryFetcher {
 public:
  TestFetcher(int status, std::shared_ptr<kesto::RawMemoryObject> memory, ml::KestoHash hash)
      : status_(status), memory_(std::move(memory)), hash_(hash) {}
  kesto::RawMemoryFetchResult fetch() override {
    ++fetches;
    return {status_, memory_};
  }
  std::shared_ptr<kesto::RawMemoryMetadata> get_metadata() override {
    return std::make_shared<kesto::RawMemoryMetadata>(ml::HW, type_, ml::R,
                                                      ml::ZERO_TO_32768, std::vector<int64_t>{2, 2}, hash_, ml::CPU);
  }
  std::string to_string() override { return "test fetcher"; }
  bool query_flag() override { return false; }
  int query_number() override { return 0; }
  int fetches = 0;

 private:
  int status_;
  std::shared_ptr<kesto::RawMemoryObject> memory_;
  ml::KestoHash hash_;
  // Fixes the described type at SHORT.
  ml::DataTypeEnum type_ = ml::SHORT;
};

TEST(HostRoad, FetcherNodeFetchesAtEveryRun) {
  // 40000 and 65535 lie above 32768, the top of the stated range.
  std::vector<uint16_t> shorts = {0, 1000, 40000, 65535};
  auto memory = std::make_shared<kesto::RawMemoryObject>(shorts.data(), ml::SHORT, ml::R, std::vector<int64_t>{2, 2},
                                                         ml::HW, ml::ZERO_TO_32768, ml::CPU, std::nullopt, false);
  const ml::KestoHash hash(5, 6, 7, 8);
  auto good = std::make_shared<TestFetcher>(0, memory, hash);
  auto failing = std::make_shared<TestFetcher>(5, nullptr, hash);

  const auto node = kesto::FromRawMemoryFetcherOp::make<0>(std::shared_ptr<kesto::RawMemoryFetcher>(good), ml::CPU);
  EXPECT_TRUE(node->is_memory_fetcher());
  EXPECT_EQ(node->fetcher_to_string(), "test fetcher");
  // Building the node fetches nothing; each run fetches once, so two runs make 2.
  EXPECT_EQ(good->fetches, 0);
  const KestoTensor value = node->run().value.get_tensor();
  EXPECT_EQ(value.get_type(), ml::FLOAT_32);
  EXPECT_EQ(node->get_type(), value.get_type());
  EXPECT_EQ(value.value_range, ml::ZERO_TO_32768);
  // Element (1, 0) is the third short, 40000. The value holds the unsigned short widened to float,
  // with no rescaling to the range.
  EXPECT_FLOAT_EQ(value.tensor[1][0].item<float>(), 40000.0f);
  node->run();
  EXPECT_EQ(good->fetches, 2);

  const auto refusing = kesto::FromRawMemoryFetcherOp::make<0>(std::shared_ptr<kesto::RawMemoryFetcher>(failing), ml::CPU);
  kesto::NodeRunResult result;
  // A fetch status of 5 throws nothing, so failureOf reports "none". The run hands back status 5
  // and no value.
  const auto f = failureOf([&] { result = refusing->run(); });
  EXPECT_EQ(f.kind, "none");
  EXPECT_EQ(result.status, 5);
  EXPECT_TRUE(result.value.holds_none());
  // Both fetchers give the same metadata and hash, so the node hashes match, yet is_equal tells
  // the two nodes apart.
  EXPECT_EQ(refusing->hash(), node->hash());
  EXPECT_FALSE(refusing->is_equal(node.get()));

  // Any other node fetches nothing.
  const auto other = kesto::FromRawMemoryOp::make<0>(memory);
  EXPECT_FALSE(other->is_memory_fetcher());
  // Any node that is not a fetcher answers status 0 and no memory.
  const auto [fetch_status, fetched] = other->fetch_raw_memory();
  EXPECT_EQ(fetch_status, 0);
  EXPECT_FALSE(fetched);

  // The wire carries only the metadata: the rebuilt node describes and hashes
  // alike but cannot fetch.
  const auto back = cg::deserialize_graph(cg::serialize_graph(node))->get_node();
  EXPECT_EQ(back->hash(), node->hash());
  EXPECT_EQ(back->get_element_options().SerializeAsString(), node->get_element_options().SerializeAsString());
  // The rebuilt node's fetcher has no text of its own.
  EXPECT_EQ(back->fetcher_to_string(), "Not printable.");
}

// --- Colour conversions -------------------------------------------------

KestoTensor bchw_of(const cv::Mat& hwc, ml::ColorFormatEnum format) {
  // Copies the matrix's pixels into a height x width x channels float tensor, then converts it to
  // BCHW tagged with format and 0..1. This needs a continuous CV_32F matrix, as small_float_image
  // makes.
  const at::Tensor pixels = at::from_blob(hwc.data, {hwc.rows, hwc.cols, hwc.channels()}, at::kFloat).clone();
  return ml::convertOrder(KestoTensor(pixels, ml::HWC, format, ml::ZERO_TO_ONE), ml::BCHW);
}

cv::Mat small_float_image(int channels) {
  // 5 rows by 7 columns, filled uniformly in 0..1 from the fixed seed 42, so every run gets the
  // same pixels.
  cv::Mat image(5, 7, CV_32FC(channels));
  cv::RNG rng(42);
  rng.fill(image, cv::RNG::UNIFORM, 0.0f, 1.0f);
  return image;
}

// HWC float matrix of a tensor.
cv::Mat mat_of(const KestoTensor& t) {
  // Converts to HWC, contiguous float, and copies it into a new matrix whose channel count is the
  // third dimension.
  const at::Tensor hwc = ml::convertOrder(t, ml::HWC).tensor.contiguous().to(at::kFloat);
  cv::Mat out(static_cast<int>(hwc.size(0)), static_cast<int>(hwc.size(1)), CV_32FC(static_cast<int>(hwc.size(2))));
  std::memcpy(out.data, hwc.data_ptr<float>(), hwc.numel() * sizeof(float));
  return out;
}

TEST(ColorConversion, AgreesWithOpenCvWhereBothDefineTheConversion) {
  struct Row {
    const char* what;
    int channels;
    ml::ColorFormatEnum from;
    ml::ColorFormatEnum to;
    int code;
    std::vector<int> cv_channel_order;  // our channel i is OpenCV's channel order[i]
  };
  // For YCbCr the order {0, 2, 1} compares our Cb with OpenCV's channel 2 and our Cr with its
  // channel 1. The BGRA row compares the added fourth channel too.
  const Row rows[] = {
      {"RGB to BGR", 3, ml::RGB, ml::BGR, cv::COLOR_RGB2BGR, {0, 1, 2}},
      {"BGR to RGB", 3, ml::BGR, ml::RGB, cv::COLOR_BGR2RGB, {0, 1, 2}},
      {"RGB to BGRA", 3, ml::RGB, ml::BGRA, cv::COLOR_RGB2BGRA, {0, 1, 2, 3}},
      {"BGRA to RGB", 4, ml::BGRA, ml::RGB, cv::COLOR_BGRA2RGB, {0, 1, 2}},
      {"RGB to YCbCr (OpenCV orders Y, Cr, Cb)", 3, ml::RGB, ml::YCBCR, cv::COLOR_RGB2YCrCb, {0, 2, 1}},
      {"RGB to luma", 3, ml::RGB, ml::Y, cv::COLOR_RGB2GRAY, {0}},
  };
  for (const auto& row : rows) {
    const cv::Mat input = small_float_image(row.channels);
    cv::Mat expected;
    // OpenCV's conversion of the same float image is the reference.
    cv::cvtColor(input, expected, row.code);
    const KestoTensor ours = ml::convertColorFormat(bchw_of(input, row.from), row.to);
    EXPECT_EQ(ours.color_format, row.to) << row.what;
    EXPECT_EQ(ours.order, ml::BCHW) << row.what;
    const cv::Mat got = mat_of(ours);
    ASSERT_EQ(got.channels(), static_cast<int>(row.cv_channel_order.size())) << row.what;
    std::vector<cv::Mat> got_planes;
    std::vector<cv::Mat> want_planes;
    cv::split(got, got_planes);
    cv::split(expected, want_planes);
    for (std::size_t c = 0; c < row.cv_channel_order.size(); ++c) {
      // NORM_INF is the largest absolute difference in a plane. The 2e-6 allows for float
      // rounding.
      EXPECT_LE(cv::norm(got_planes[c], want_planes[row.cv_channel_order[c]], cv::NORM_INF), 2e-6)
          << row.what << " channel " << c;
    }
  }
}

// One pixel in BCHW: n values become n channels of a 1x1 image, e.g. {1, 1, 1} has sizes 1, 3, 1,
// 1.
KestoTensor pixel(std::vector<float> values, ml::ColorFormatEnum format, ml::ValueRangeEnum range = ml::ZERO_TO_ONE) {
  const int64_t n = static_cast<int64_t>(values.size());
  return KestoTensor(at::tensor(values).view({1, n, 1, 1}), ml::BCHW, format, range);
}

std::vector<float> values_of(const KestoTensor& t) {
  // Contiguous, float and flattened, so the values come out in memory order whatever the input
  // type.
  const at::Tensor flat = t.tensor.contiguous().to(at::kFloat).flatten();
  return std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
}

void expect_near(const std::vector<float>& got, const std::vector<double>& want, double tolerance, const char* what) {
  // The sizes must agree first; then every element must lie within tolerance.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " [" << i << "]";
}

TEST(ColorConversion, KernelsGiveTheirReferenceValues) {
  // With unit, red comes out as 53.2406, 80.0923, 67.2027. With defaultLabNorms, black gives L
  // -0.5, and LAB (0.5, 0, 0) becomes white again, so those norms put L into -0.5..0.5.
  const ml::LAB_NORMS unit{1.0, 0.0, 1.0};
  expect_near(values_of(ml::rgbToXyz(pixel({1, 1, 1}, ml::RGB))), {0.950456, 1.0, 1.088754}, 1e-5, "white to XYZ");
  expect_near(values_of(ml::rgbToXyz(pixel({0.5, 0.5, 0.5}, ml::RGB))), {0.203437, 0.214041, 0.233038}, 1e-5,
              "grey to XYZ");
  // The XYZ white 0.95047, 1.0, 1.08883 must give L 100 with a and b 0.
  expect_near(values_of(ml::xyzToLab(pixel({0.95047f, 1.0f, 1.08883f}, ml::XYZ))), {100, 0, 0}, 1e-4,
              "reference white to LAB");
  expect_near(values_of(ml::rgbToLab(pixel({1, 0, 0}, ml::RGB), unit)), {53.2406, 80.0923, 67.2027}, 2e-3, "red");
  expect_near(values_of(ml::rgbToLab(pixel({0, 0, 1}, ml::RGB), unit)), {32.2957, 79.1856, -107.8573}, 2e-3, "blue");
  expect_near(values_of(ml::rgbToLab(pixel({0, 0, 0}, ml::RGB), ml::defaultLabNorms())), {-0.5, 0, 0}, 1e-6, "black");
  expect_near(values_of(ml::labToXyz(pixel({100, 0, 0}, ml::LAB))), {0.950469970703125, 1.0, 1.0888299942016602},
              1e-6, "LAB white to XYZ");
  // LAB (0, 0, 100) must give X 0 and Z slightly below 0, -0.0192864.
  expect_near(values_of(ml::labToXyz(pixel({0, 0, 100}, ml::LAB))), {0, 0, -0.0192864}, 1e-6, "clamped fz");
  expect_near(values_of(ml::xyzToRgb(pixel({0.95047f, 1.0f, 1.08883f}, ml::XYZ))), {1.0000033, 0.9999954, 1.0000357},
              1e-5, "XYZ white to RGB");
  expect_near(values_of(ml::labToRgb(pixel({0.5, 0, 0}, ml::LAB), ml::defaultLabNorms())),
              {1.0000033, 0.9999954, 1.0000357}, 1e-5, "normalised LAB white");
  expect_near(values_of(ml::rgbToYCbCr(pixel({1, 0, 0}, ml::RGB))), {0.299, 0.331364, 0.999813}, 1e-6, "red YCbCr");

  // RGB to LAB and back gives the colour again.
  const KestoTensor image = bchw_of(small_float_image(3), ml::RGB);
  const KestoTensor back = ml::convertColorFormat(ml::convertColorFormat(image, ml::LAB), ml::RGB);
  // Random 0..1 pixels, from RGB to LAB and back, must stay within 1e-4.
  EXPECT_LT((back.tensor - image.tensor).abs().max().item<float>(), 1e-4);
}

TEST(ColorConversion, CurvesSelectTheirBranchInsteadOfBlending) {
  // Values whose unused power branch is NaN stay finite.
  EXPECT_TRUE(at::isfinite(ml::rgbToXyz(pixel({-0.1f, 0.5f, 1.0f}, ml::RGB)).tensor).all().item<bool>());
  EXPECT_TRUE(at::isfinite(ml::xyzToLab(pixel({-0.2f, 0.5f, -0.01f}, ml::XYZ)).tensor).all().item<bool>());
  // All three channels at -0.05 take the linear branch, l = -0.05 / 12.92. X is then l * 0.950456,
  // the sum of the X row, and Z is l * 1.088754.
  expect_near(values_of(ml::rgbToXyz(pixel({-0.05f, -0.05f, -0.05f}, ml::RGB))),
              {-0.05 / 12.92 * 0.950456, -0.05 / 12.92, -0.05 / 12.92 * 1.088754}, 1e-6, "negative linear branch");

  // Where the blend was finite, the selection gives the very same bits.
  const at::Tensor c = at::rand({1, 3, 16, 16}, at::TensorOptions().dtype(at::kFloat)) * 1.2;
  const at::Tensor mask = c.gt(0.04045).to(at::kFloat);
  const at::Tensor high = ((c + 0.055) / 1.055).pow(2.4);
  const at::Tensor low = c / 12.92;
  const at::Tensor blended = high * mask + low * (1 - mask);
  const KestoTensor linear = ml::rgbToXyz(KestoTensor(c, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE));
  const at::Tensor r = blended.slice(1, 0, 1), g = blended.slice(1, 1, 2), b = blended.slice(1, 2, 3);
  // The X row applied in the same order, (r * a + g * b) + b * c, so at::equal can demand the very
  // same bits.
  const at::Tensor x = (r * 0.412453 + g * 0.35758) + b * 0.180423;
  EXPECT_TRUE(at::equal(linear.tensor.slice(1, 0, 1), x));
}

TEST(ColorConversion, AddedAlphaIsOpaqueInTheInputsRange) {
  struct Row {
    ml::ValueRangeEnum range;
    ml::ColorFormatEnum target;
    float alpha;
  };
  // The added alpha is the top of the input's range: 1 for 0..1 and -1..1, 255 for 0..255, 0.5 for
  // -0.5..0.5. ARGB and A put alpha first, BGRA last, and the range tag is kept.
  const Row rows[] = {
      {ml::ZERO_TO_ONE, ml::ARGB, 1.0f},        {ml::ZERO_TO_255, ml::ARGB, 255.0f},
      {ml::MINUS_ONE_TO_ONE, ml::ARGB, 1.0f},   {ml::MINUS_0_5_TO_0_5, ml::ARGB, 0.5f},
      {ml::ZERO_TO_255, ml::BGRA, 255.0f},      {ml::ZERO_TO_ONE, ml::BGRA, 1.0f},
      {ml::ZERO_TO_255, ml::A, 255.0f},         {ml::MINUS_0_5_TO_0_5, ml::A, 0.5f},
  };
  for (const auto& row : rows) {
    const KestoTensor out = ml::convertColorFormat(pixel({0.25f, 0.5f, 0.0f}, ml::RGB, row.range), row.target);
    const auto v = values_of(out);
    const float alpha = row.target == ml::ARGB || row.target == ml::A ? v.front() : v.back();
    EXPECT_FLOAT_EQ(alpha, row.alpha) << ml::colorFormatName(row.target) << " " << ml::valueRangeName(row.range);
    EXPECT_EQ(out.value_range, row.range);
  }
  const KestoTensor argb = ml::convertColorFormat(pixel({10, 20, 30}, ml::RGB, ml::ZERO_TO_255), ml::ARGB);
  // RGB 10, 20, 30 in 0..255 must come out exactly as 255, 10, 20, 30.
  expect_near(values_of(argb), {255, 10, 20, 30}, 0, "colour channels kept");
}

TEST(ColorConversion, RefusesWhatItCannotConvert) {
  // Channels without a colour format cannot become RGB: the error kind is "other", and the last
  // log line names the raw format.
  const auto raw = failureOf([] { ml::convertColorFormat(pixel({1, 2, 3}, ml::ARBITRARY_CHANNELS), ml::RGB); });
  EXPECT_EQ(raw.kind, "other");
  EXPECT_EQ(raw.what, "can't convert raw format: channels without a colour format cannot become RGB");
  EXPECT_EQ(kesto::testing::leveled(raw.log).back(), "4 can't convert raw format");
  // L to RGB is a pair with no conversion: it throws and logs two lines.
  const auto pair = failureOf([] { ml::convertColorFormat(pixel({1}, ml::L), ml::RGB); });
  EXPECT_EQ(pair.kind, "exception");
  EXPECT_EQ(kesto::testing::leveled(pair.log),
            (std::vector<std::string>{"4 can't convert L to RGB", "4 can't convert format"}));
  // Same format: the input itself.
  const KestoTensor in = pixel({1, 2, 3}, ml::RGB);
  // For the same format, the call returns the very input tensor, and asking for ARBITRARY_CHANNELS
  // keeps the format RGB.
  EXPECT_TRUE(ml::convertColorFormat(in, ml::RGB).tensor.is_same(in.tensor));
  EXPECT_EQ(ml::convertColorFormat(in, ml::ARBITRARY_CHANNELS).color_format, ml::RGB);
}

// --- Host copy ----------------------------------------------------------

TEST(HostCopy, NarrowsFloatsThroughAClampingConversion) {
  const KestoTensor in = pixel({1.02f, -0.3f, 0.5f}, ml::RGB);
  // The 0..255 byte copy clamps before narrowing: 1.02 * 255 = 260.1 goes to 255, -0.3 to 0, and
  // 0.5 * 255 = 127.5 to 127.
  const KestoTensor bytes = ml::prepareForHostCopy(in, ml::KESTO_BYTE, ml::RGB, ml::BHWC, ml::ZERO_TO_255, ml::CPU);
  EXPECT_EQ(bytes.tensor.scalar_type(), at::kByte);
  const at::Tensor flat = bytes.tensor.flatten();
  EXPECT_EQ(flat[0].item<int>(), 255);  // not 1.02 * 255 wrapped to 4
  EXPECT_EQ(flat[1].item<int>(), 0);
  EXPECT_EQ(flat[2].item<int>(), 127);  // truncated
  // For SHORT over 0..32768: 1.5 clamps to 32768, -1 to 0, and 0.5 gives 16384.
  const KestoTensor shorts = ml::prepareForHostCopy(pixel({1.5f, -1.0f, 0.5f}, ml::RGB), ml::SHORT, ml::RGB, ml::BCHW,
                                                    ml::ZERO_TO_32768, ml::CPU);
  expect_near(values_of(ml::toType(shorts, ml::FLOAT_32)), {32768, 0, 16384}, 0, "16-bit");

  // The bound of a 32-bit integer is not a float: it must not wrap either.
  const KestoTensor big(at::full({1, 1, 1, 1}, 3e9f), ml::BCHW, ml::R, ml::UNKNOWN_VALUE_RANGE);
  // 3e9 is past the int32 maximum 2147483647. Floats step by 128 just below 2^31, so the largest
  // float under it is 2^31 - 128 = 2147483520, where the clamp lands.
  EXPECT_EQ(ml::toTypeClamped(big, ml::INT_32).tensor.item<int>(), 2147483520);
}

TEST(HostCopy, BringsATensorIntoTheHostsForm) {
  const KestoTensor in(at::rand({1, 3, 4, 4}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE);
  // Random RGB BCHW 1x3x4x4 to 8-bit BGRA BHWC: the sizes become 1, 4, 4, 4 and the tensor is
  // contiguous.
  const KestoTensor out = ml::prepareForHostCopy(in, ml::KESTO_BYTE, ml::BGRA, ml::BHWC, ml::ZERO_TO_255, ml::CPU);
  EXPECT_EQ(out.tensor.sizes().vec(), (std::vector<int64_t>{1, 4, 4, 4}));
  EXPECT_TRUE(out.tensor.is_contiguous());
  EXPECT_EQ(out.order, ml::BHWC);
  EXPECT_EQ(out.color_format, ml::BGRA);
  EXPECT_EQ(out.value_range, ml::ZERO_TO_255);
  // The added alpha, channel 3, is 255 everywhere.
  EXPECT_TRUE(out.tensor.select(3, 3).eq(255).all().item<bool>());
  const at::Tensor blue = (in.tensor.select(1, 2) * 255).to(at::kByte);
  // Channel 0 is blue, the input's channel 2, times 255 and truncated by to(kByte).
  EXPECT_TRUE(at::equal(out.tensor.select(3, 0), blue));

  // MPS cannot hold SHORT: the call throws, and the test expects the line to be logged twice.
  const auto f = failureOf([&] { ml::prepareForHostCopy(in, ml::SHORT, ml::RGB, ml::BCHW, ml::ZERO_TO_ONE, ml::MPS); });
  EXPECT_EQ(f.kind, "exception");
  EXPECT_EQ(kesto::testing::leveled(f.log), (std::vector<std::string>{"4 mps backend cannot hold short type",
                                                                       "4 mps backend cannot hold short type"}));

  const KestoTensor x(at::tensor(std::vector<float>{0, 5, 10}), ml::C, ml::R, ml::UNKNOWN_VALUE_RANGE);
  const auto scalar = [](double v) { return ml::KestoTensor(at::full({1}, v), ml::C, ml::R, ml::UNKNOWN_VALUE_RANGE); };
  // Maps 0..10 onto -1..1, so 0, 5 and 10 give -1, 0 and 1.
  expect_near(values_of(ml::normPredOutput(x, scalar(0), scalar(10), scalar(-1), scalar(1))), {-1, 0, 1}, 1e-6,
              "remap");
  const KestoTensor y(at::tensor(std::vector<float>{2, 4, 6}), ml::C, ml::R, ml::UNKNOWN_VALUE_RANGE);
  // Min-max over 2, 4, 6 is (v - 2) / 4, which gives 0, 0.5 and 1.
  expect_near(values_of(ml::normalizeMinMax(y)), {0, 0.5, 1}, 1e-6, "min max");
}

// Large images are converted band by band of rows; every step works pixel by
// pixel, so the result must equal the same conversion of small pieces (made
// whole) put together. The pieces' height is not the band's, so band edges
// fall inside pieces.
TEST(HostCopy, LargeImagesConvertBandByBandLikeWholeOnes) {
  struct Row {
    const char* what;
    std::vector<int64_t> sizes;
    ml::OrderEnum in_order;
    ml::ColorFormatEnum in_format;
    ml::ValueRangeEnum in_range;
    ml::DataTypeEnum in_type;
    ml::DataTypeEnum type;
    ml::ColorFormatEnum format;
    ml::OrderEnum order;
    ml::ValueRangeEnum range;
    double tolerance;
  };
  // The LAB curve's power function rounds a vectorised element and a
  // leftover one apart in the last place.
  const std::vector<Row> rows = {
      {"float RGB BCHW to 8-bit BGRA HWC", {1, 3, 1031, 1400}, ml::BCHW, ml::RGB, ml::ZERO_TO_ONE, ml::FLOAT_32,
       ml::KESTO_BYTE, ml::BGRA, ml::HWC, ml::ZERO_TO_255, 0},
      {"8-bit BGRA HWC to float RGB BCHW -1..1", {1031, 1400, 4}, ml::HWC, ml::BGRA, ml::ZERO_TO_255,
       ml::KESTO_BYTE, ml::FLOAT_32, ml::RGB, ml::BCHW, ml::MINUS_ONE_TO_ONE, 0},
      {"float R HW to 16-bit R BHWC", {2063, 2100}, ml::HW, ml::R, ml::ZERO_TO_ONE, ml::FLOAT_32, ml::SHORT, ml::R,
       ml::BHWC, ml::ZERO_TO_32768, 0},
      {"float RGB BHWC to float LAB CHW", {1, 1031, 1400, 3}, ml::BHWC, ml::RGB, ml::ZERO_TO_ONE, ml::FLOAT_32,
       ml::FLOAT_32, ml::LAB, ml::CHW, ml::ZERO_TO_ONE, 1e-6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    at::manual_seed(7);
    // Values a little outside the range too, so the clamping shows.
    at::Tensor values = at::rand(row.sizes) * 1.1 - 0.05;
    // Byte inputs take random integers 0..255 instead.
    if (row.in_type == ml::KESTO_BYTE) values = at::randint(0, 256, row.sizes).to(at::kByte);
    const KestoTensor in(values, row.in_order, row.in_format, row.in_range);
    const KestoTensor out = ml::prepareForHostCopy(in, row.type, row.format, row.order, row.range, ml::CPU);

    // The height's dimension depends on the order, so input and output may cut and join along
    // different dimensions.
    const int64_t in_dim = ml::heightIndexOfOrder(row.in_order);
    const int64_t out_dim = ml::heightIndexOfOrder(row.order);
    const int64_t height = values.size(in_dim);
    std::vector<at::Tensor> pieces;
    // Pieces of 97 rows: 1031 = 10 * 97 + 61 leaves a last piece of 61 rows, and 2063 = 21 * 97 +
    // 26 leaves one of 26.
    for (int64_t start = 0; start < height; start += 97) {
      const int64_t count = std::min<int64_t>(97, height - start);
      KestoTensor piece = in;
      // Each piece keeps the tags of the whole input and only narrows its height.
      piece.tensor = values.narrow(in_dim, start, count);
      pieces.push_back(ml::prepareForHostCopy(piece, row.type, row.format, row.order, row.range, ml::CPU).tensor);
    }
    // The converted pieces are joined along the output's height dimension.
    const at::Tensor expected = at::cat(pieces, out_dim);
    EXPECT_EQ(out.tensor.sizes(), expected.sizes());
    EXPECT_EQ(out.tensor.scalar_type(), expected.scalar_type());
    EXPECT_TRUE(out.tensor.is_contiguous());
    if (row.tolerance == 0) {
      EXPECT_TRUE(at::equal(out.tensor, expected));
    } else {
      EXPECT_LE((out.tensor - expected).abs().max().item<double>(), row.tolerance);
    }
    EXPECT_EQ(out.order, row.order);
    EXPECT_EQ(out.color_format, row.format);
    EXPECT_EQ(out.value_range, row.range);
  }
}

// --- Shape and border kernels -------------------------------------------

KestoTensor row_of(std::vector<float> values) {
  // A single row of n values as a 1x1x1xn BCHW image.
  const int64_t n = static_cast<int64_t>(values.size());
  return KestoTensor(at::tensor(values).view({1, 1, 1, n}), ml::BCHW, ml::R, ml::ZERO_TO_ONE);
}

TEST(BorderKernels, ExtendByMirroringOrRepeatingTheEdge) {
  struct Row {
    const char* what;
    bool mirror;
    int direction;
    int width;
    std::vector<double> expected;
  };
  // In these rows direction 0 extends the left and 2 the right. Mirroring includes the edge pixel,
  // so mirror left by 2 over 0, 1, 2, 3 adds 1, 0. Direction 7 and width 0 leave the row as it is.
  const Row rows[] = {
      {"mirror left", true, 0, 2, {1, 0, 0, 1, 2, 3}},   {"mirror right", true, 2, 2, {0, 1, 2, 3, 3, 2}},
      {"repeat left", false, 0, 2, {0, 0, 0, 1, 2, 3}},  {"repeat right", false, 2, 2, {0, 1, 2, 3, 3, 3}},
      {"mirror whole width", true, 2, 4, {0, 1, 2, 3, 3, 2, 1, 0}},
      {"unknown side", true, 7, 2, {0, 1, 2, 3}},        {"zero width", false, 0, 0, {0, 1, 2, 3}},
  };
  for (const auto& row : rows) {
    const KestoTensor in = row_of({0, 1, 2, 3});
    const KestoTensor out = row.mirror ? ml::extendMirror(in, row.direction, row.width)
                                       : ml::extendRepeat(in, row.direction, row.width);
    expect_near(values_of(out), row.expected, 0, row.what);
    EXPECT_EQ(out.order, ml::BCHW);
  }
  const KestoTensor column(at::tensor(std::vector<float>{4, 5, 6}).view({1, 3, 1}), ml::HWC, ml::R, ml::ZERO_TO_ONE);
  // A one-row HWC image of 3 pixels: repeating its bottom by 2 (direction 3) gives three rows of
  // 4, 5, 6, and the order stays HWC.
  const KestoTensor taller = ml::extendRepeat(column, 3, 2);
  EXPECT_EQ(taller.order, ml::HWC);
  expect_near(values_of(taller), {4, 5, 6, 4, 5, 6, 4, 5, 6}, 0, "bottom of a one-row image");

  // Widths over the row's 3 pixels, or below 0, throw with the range 0..3 in the message.
  EXPECT_EQ(failureOf([] { ml::extendMirror(row_of({0, 1, 2}), 0, 4); }).what, "border width 4 is outside 0..3");
  EXPECT_EQ(failureOf([] { ml::extendRepeat(row_of({0, 1, 2}), 2, -1); }).what, "border width -1 is outside 0..3");
}

TEST(ShapeKernels, WrappersKeepTheirTags) {
  const KestoTensor hw(at::arange(6, at::kFloat).view({2, 3}), ml::HW, ml::R, ml::ZERO_TO_255);
  // Swapping the dims gives 3x2, and the value range tag is kept.
  const KestoTensor swapped = ml::permuteTensor(hw, {1, 0}, ml::HW);
  EXPECT_EQ(swapped.tensor.sizes().vec(), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(swapped.value_range, ml::ZERO_TO_255);
  // On the 2x3 of 0..5, flipUD swaps the two rows and flipLR reverses each row.
  expect_near(values_of(ml::flipUD(hw)), {3, 4, 5, 0, 1, 2}, 0, "rows reversed");
  expect_near(values_of(ml::flipLR(hw)), {2, 1, 0, 5, 4, 3}, 0, "columns reversed");
  EXPECT_EQ(ml::flipUD(hw).order, ml::HW);
  // Repeating by 1, 4 tiles 2x3 into 2x12 and tags the given format A, keeping order HW.
  const KestoTensor tiled = ml::repeatTensor(hw, {1, 4}, ml::A);
  EXPECT_EQ(tiled.tensor.sizes().vec(), (std::vector<int64_t>{2, 12}));
  EXPECT_EQ(tiled.color_format, ml::A);
  EXPECT_EQ(tiled.order, ml::HW);
}

TEST(ShapeKernels, PadMakeDivisibleAndCat) {
  const KestoTensor image(at::arange(4, at::kFloat).view({1, 1, 2, 2}), ml::BCHW, ml::R, ml::ZERO_TO_ONE);
  // Replicate by 1 on every side turns the 2x2 of 0..3 into a 4x4 whose border repeats the edge.
  expect_near(values_of(ml::padTensor(image, {1, 1, 1, 1}, ml::PAD_REPLICATE)),
              {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}, 0, "replicate");
  // Pads are left, right, top, bottom here: one zero column on the left gives rows 0, 0, 1 and 0,
  // 2, 3.
  expect_near(values_of(ml::padTensor(image, {1, 0, 0, 0}, ml::PAD_CONSTANT)), {0, 0, 1, 0, 2, 3}, 0, "constant");
  // Mode 3 is not one the kernel implements: it throws and logs that.
  const auto bad_mode = failureOf([&] { ml::padTensor(image, {1, 1}, static_cast<ml::PADDING_MODE>(3)); });
  EXPECT_EQ(bad_mode.kind, "exception");
  EXPECT_EQ(kesto::testing::leveled(bad_mode.log).back(), "4 pad mode not implemented");
  const KestoTensor hwc(at::zeros({2, 3, 3}), ml::HWC, ml::RGB, ml::ZERO_TO_ONE);
  // Reflect with 1, 1, 0, 1 on HWC 2x3x3: width 3 + 2 = 5, height 2 + 1 = 3, channels kept.
  EXPECT_EQ(ml::padTensor(hwc, {1, 1, 0, 1}, ml::PAD_REFLECT).tensor.sizes().vec(), (std::vector<int64_t>{3, 5, 3}));

  const KestoTensor odd(at::rand({1, 3, 10, 13}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE);
  // 10x13 rounds up to the multiple 16x16. The original sits top-left, and the new column 13
  // repeats column 12, a mirror that includes the edge.
  const KestoTensor even = ml::makeDivisibleByNumber(odd, 8);
  EXPECT_EQ(even.tensor.sizes().vec(), (std::vector<int64_t>{1, 3, 16, 16}));
  EXPECT_TRUE(at::equal(even.tensor.slice(2, 0, 10).slice(3, 0, 13), odd.tensor));
  EXPECT_TRUE(at::equal(even.tensor.select(3, 13).slice(2, 0, 10), odd.tensor.select(3, 12)));
  // A band longer than the image is mirrored in steps and still reaches the multiple.
  const KestoTensor narrow(at::rand({1, 1, 2, 3}), ml::BCHW, ml::R, ml::ZERO_TO_ONE);
  // Height 2 and width 3 need 6 and 5 more to reach 8, more than the image holds, and still end at
  // 8x8.
  EXPECT_EQ(ml::makeDivisibleByNumber(narrow, 8).tensor.sizes().vec(), (std::vector<int64_t>{1, 1, 8, 8}));
  // A divisor of 0 throws invalid_argument. Each negative divisor, INT_MIN included, leaves the
  // image as it was.
  EXPECT_EQ(failureOf([&] { ml::makeDivisibleByNumber(narrow, 0); }).kind, "invalid_argument");
  for (const int negative : {-1, -8, INT_MIN}) {
    const KestoTensor same = ml::makeDivisibleByNumber(odd, negative);
    EXPECT_EQ(same.tensor.sizes().vec(), odd.tensor.sizes().vec()) << negative;
    EXPECT_TRUE(at::equal(same.tensor, odd.tensor)) << negative;
  }

  // Later elements join in the first one's order and value range.
  const KestoTensor a(at::ones({1, 3, 2, 2}), ml::BCHW, ml::RGB, ml::ZERO_TO_ONE);
  const KestoTensor b(at::full({1, 2, 2, 3}, 255.0f), ml::BHWC, ml::RGB, ml::ZERO_TO_255);
  // Along dim 3, b (BHWC 1x2x2x3) joins as BCHW 1x3x2x2 and 255 maps to 1 in a's 0..1. So every
  // value is 1, the width is 2 + 2 = 4, and the format argument R is applied.
  const KestoTensor joined = ml::catTensors({a, b}, 3, ml::CPU, ml::FLOAT_32, ml::R, true);
  EXPECT_EQ(joined.tensor.sizes().vec(), (std::vector<int64_t>{1, 3, 2, 4}));
  EXPECT_TRUE(joined.tensor.eq(1).all().item<bool>());
  EXPECT_EQ(joined.color_format, ml::R);
  EXPECT_EQ(joined.value_range, ml::ZERO_TO_ONE);
}

// --- Node runs ----------------------------------------------------------

// Zeros describe their colour format truly (random tensors announce none).
Handle image_handle(std::vector<int64_t> sizes, ml::OrderEnum order, ml::ColorFormatEnum format = ml::RGB) {
  // A zeros tensor of the given sizes and order, float on CPU.
  return make<ops::ZerosOp>(sizes, order, ml::CPU, ml::FLOAT_32, format);
}

TEST(HostRoadNodes, DescriptionsMatchTheirValues) {
  const Handle bhwc = image_handle({1, 6, 5, 3}, ml::BHWC);
  const Handle bchw = image_handle({1, 3, 6, 5}, ml::BCHW);
  const Handle hwc = image_handle({6, 5, 3}, ml::HWC);
  struct Row {
    const char* what;
    Handle node;
  };
  // The ops cover colour, host copy, pad, border, repeat, divisibility, indexing, cat, brackets
  // and order changes. The stepped slice 0:6:4 takes rows 0 and 4 of the 6.
  const Row rows[] = {
      {"to BGRA in BHWC", make<ops::ToColorOp>(bhwc, ml::BGRA)},
      {"to LAB in HWC", make<ops::ToColorOp>(hwc, ml::LAB)},
      {"host copy to ARGB in HWC",
       make<ops::PrepareForHostCopyOP>(bchw, ml::KESTO_BYTE, ml::ARGB, ml::HWC, ml::ZERO_TO_255, ml::CPU)},
      {"pad HWC", make<ops::PadOp>(hwc, std::vector<int64_t>{1, 2, 3, 0}, ml::PAD_REFLECT)},
      {"pad BCHW", make<ops::PadOp>(bchw, std::vector<int64_t>{0, 1, 2, 3}, ml::PAD_CONSTANT)},
      {"mirror right", std::make_shared<ops::BaseOp>(kesto::ExtendMirrorOp::make<0>(
                           std::static_pointer_cast<kesto::NodeOp>(bchw->get_node()), 2u, 4))},
      {"repeat top", std::make_shared<ops::BaseOp>(kesto::ExtendRepeatOp::make<0>(
                         std::static_pointer_cast<kesto::NodeOp>(hwc->get_node()), 1u, 9))},
      {"repeat", make<ops::RepeatOp>(bchw, std::vector<int64_t>{2, 1, 1, 3}, ml::RGB)},
      {"divisible by 16 (longer than the image)", make<ops::MakeDivByNumberOp>(hwc, 16)},
      {"index with an integer", make<ops::IndexOp>(bchw, std::vector<KestoIndex>{0, KestoIndex(Slice(1, 3))})},
      {"index with a stepped slice", make<ops::IndexOp>(hwc, std::vector<KestoIndex>{KestoIndex(Slice(0, 6, 4))})},
      {"cat in another order", make<ops::CatOp>(std::vector<Handle>{bchw, bhwc}, 1)},
      {"brackets", make<ops::BracketsIndexOp>(bchw, 0)},
      {"ensure order", make<ops::EnsureOrderOp>(hwc, ml::BCHW)},
  };
  for (const auto& row : rows) {
    const KestoTensor value = value_of(row.node);
    // Each node's description, taken before evaluation, must match its value in sizes, colour
    // format and order.
    EXPECT_EQ(row.node->get_sizes(), value.tensor.sizes().vec()) << row.what;
    EXPECT_EQ(row.node->get_color_format(), value.color_format) << row.what;
    EXPECT_EQ(row.node->get_order(), value.order) << row.what;
  }
}

TEST(HostRoadNodes, IndexPutWritesAClampedCopy) {
  const Handle five = make<ops::ZerosOp>(std::vector<int64_t>{5}, ml::W, ml::CPU, ml::FLOAT_32, ml::R);
  const auto run = [&](std::vector<KestoIndex> list, auto value) {
    return values_of(value_of(make<ops::IndexPutOp>(five, std::move(list), value)));
  };
  // On five zeros, index -1 writes at 0 and index 7 at 4: integer indices are clamped to 0..4.
  expect_near(run({-1}, 1.0), {1, 0, 0, 0, 0}, 0, "negative integer writes at 0");
  expect_near(run({7}, 1.0), {0, 0, 0, 0, 1}, 0, "integer past the end writes at the end");
  // Positions -2 and 9 as int64 clamp to 0 and 4, so the write of 2 lands at both ends.
  const Handle positions = std::make_shared<ops::BaseOp>(kesto::FromRawMemoryOp::make<0>(std::make_shared<kesto::RawMemoryObject>(
      std::vector<float>{-2, 9}.data(), ml::FLOAT_32, ml::R, std::vector<int64_t>{2}, ml::W, ml::UNKNOWN_VALUE_RANGE,
      ml::CPU, std::nullopt, true)));
  const Handle as_long = make<ops::ToTypeOp>(positions, ml::INT_64);
  expect_near(run({KestoIndex(as_long)}, 2.0f), {2, 0, 0, 0, 2}, 0, "tensor entry clamped");
  // 16777217 is 2^24 + 1, which a float cannot hold, so it is written as 16777216.
  expect_near(run({1}, 16777217), {0, 16777216, 0, 0, 0}, 0, "int through single precision");

  // The input node's own value (and so its cache entry) stays as it was.
  const Handle input = make<ops::OnesOp>(std::vector<int64_t>{1, 1, 2, 2}, ml::BCHW, ml::CPU, ml::FLOAT_32, ml::R);
  const Handle put = make<ops::IndexPutOp>(input, std::vector<KestoIndex>{0, 0, 0, 0}, 7.0);
  const Handle both = make<ops::CatOp>(std::vector<Handle>{input, put}, 3);
  // Cat along width: row one reads input 1, 1 and then the put's 7, 1, so the input's own ones are
  // unchanged.
  expect_near(values_of(value_of(both)), {1, 1, 7, 1, 1, 1, 1, 1}, 0, "input untouched");
}

TEST(HostRoadNodes, TagAndShapeNodesRun) {
  const Handle bchw = image_handle({2, 3, 4, 5}, ml::BCHW);
  // Bracket index 1 drops the batch: BCHW becomes CHW.
  EXPECT_EQ(value_of(make<ops::BracketsIndexOp>(bchw, 1)).order, ml::CHW);
  // The 1x3x4x4 zeros become 3x16 with order CH and format R.
  const KestoTensor view = value_of(make<ops::ViewOp>(image_handle({1, 3, 4, 4}, ml::BCHW), std::vector<int64_t>{3, 16},
                                                       ml::CH, ml::R));
  EXPECT_EQ(view.tensor.sizes().vec(), (std::vector<int64_t>{3, 16}));
  EXPECT_EQ(view.color_format, ml::R);
  const Handle single = make<ops::RandOp>(std::vector<int64_t>{1, 3, 4, 5}, ml::BCHW, ml::CPU, ml::FLOAT_32, ml::RGB, 3);
  // FlipOp with argument 3 must equal FlipLROp over the same rand node.
  const KestoTensor flipped = value_of(make<ops::FlipOp>(single, 3));
  const auto lr = kesto::FlipLROp::make<0>(std::static_pointer_cast<kesto::NodeOp>(single->get_node()));
  EXPECT_TRUE(at::equal(flipped.tensor, value_of(std::make_shared<ops::BaseOp>(lr)).tensor));
  const auto list = kesto::MakeTensorListOp::make<0>(std::static_pointer_cast<kesto::NodeOp>(bchw->get_node()));
  cg::GraphEvaluatorImpl evaluator(list, false);
  // A tensor list of one node's value holds one tensor.
  EXPECT_EQ(evaluator.evaluate_graph(nullptr).value.get_tensor_list().size(), 1u);
  // arange 5..7 gives 5, 6, viewed as 2x1. With one neighbour on each side along dim 1, this gives
  // 4, 5, 6 and 5, 6, 7.
  const KestoTensor neighbours = value_of(make<ops::ExpandOneDimNeighboursOp>(
      make<ops::ViewOp>(make<ops::ArangeOp>(5, 7, ml::CPU, ml::INT_64), std::vector<int64_t>{2, 1}, ml::BC,
                        ml::ARBITRARY_CHANNELS),
      1));
  expect_near(values_of(neighbours), {4, 5, 6, 5, 6, 7}, 0, "neighbours");
  const KestoTensor typed = value_of(make<ops::ToTypeOp>(bchw, ml::KESTO_BYTE));
  EXPECT_EQ(typed.tensor.scalar_type(), at::kByte);
  const KestoTensor ranged = value_of(make<ops::MapToRangeOp>(bchw, ml::ZERO_TO_255));
  EXPECT_EQ(ranged.value_range, ml::ZERO_TO_255);
  // Asked for DML, the test expects the value to end on the CPU.
  EXPECT_EQ(value_of(make<ops::ToDeviceOp>(bchw, ml::DML)).get_device(), ml::CPU);
}

TEST(HostRoadNodes, ImageFileSourceReadsTheFileOnce) {
  // The process id in the folder name keeps separate test processes apart.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kesto_image_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "pixels.png").string();
  cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40));  // blue, green, red, alpha
  ASSERT_TRUE(cv::imwrite(path, bgra));

  const Handle node = make<ops::FromImageFileOp>(path);
  // The PNG's 2x3 BGRA pixels are described as 1x3x2x3: batch 1, three RGB channels, 2 rows, 3
  // columns, with alpha dropped.
  EXPECT_EQ(node->get_sizes(), (std::vector<int64_t>{1, 3, 2, 3}));
  EXPECT_EQ(node->get_color_format(), ml::RGB);
  const KestoTensor value = value_of(node);
  EXPECT_EQ(value.value_range, ml::ZERO_TO_ONE);
  // The first pixel's channels read red 30, green 20, blue 10, each over 255.
  expect_near(values_of(KestoTensor(value.tensor.select(3, 0).select(2, 0), ml::UNKNOWN_ORDER, ml::RGB, ml::ZERO_TO_ONE)),
              {30 / 255.0, 20 / 255.0, 10 / 255.0}, 1e-6, "first pixel, alpha dropped");

  // The wire carries the image, the factory reads the path again.
  const auto back = cg::deserialize_graph(cg::serialize_graph(node->get_node()))->get_node();
  EXPECT_EQ(back->hash(), node->hash());
  // The rebuilt node's value must equal the first one element for element.
  EXPECT_TRUE(at::equal(value_of(std::make_shared<ops::BaseOp>(back)).tensor, value.tensor));

  const auto missing = failureOf([&] { ops::FromImageFileOp((folder / "missing.png").string()); });
  EXPECT_EQ(missing.kind, "runtime_error");
  // A missing file is refused when the op is built, with the path in the message.
  EXPECT_EQ(missing.what, "cannot read image file " + (folder / "missing.png").string());
  std::filesystem::remove_all(folder);
}

// Both builds hash the graphs of these node types alike.
TEST(HostRoadNodes, FullBuildHashesTheFixedValue) {
  // The graph hash must equal the fixed constant for this build.
  EXPECT_EQ(kesto::testing::host_road_graph_hash(), kesto::testing::kHostRoadGraphHash);
}

}  // namespace

namespace {

// Grid sampling: a grid of zeros samples the image's centre everywhere, the
// element type comes back as it went in, a CHW grid of two planes is taken,
// and the description has the grid's height and width as the value does.
TEST(HostRoadNodes, GridSampleTakesTheGridsSize) {
  at::Tensor pixels = at::zeros({1, 1, 3, 3}, at::kByte);
  // A 3x3 zero byte image with 200 at its centre.
  pixels[0][0][1][1] = 200;
  const Handle image = std::make_shared<ops::BaseOp>(
      kesto::FromCVMatOp::make<0>(cv::Mat(3, 3, CV_8UC1, pixels.data_ptr<uint8_t>()).clone()));
  struct Row {
    const char* what;
    Handle grid;
    std::vector<int64_t> sizes;
  };
  // The BHWC grid 1x2x4x2 yields 1, 1, 2, 4: the image's batch and channel, then the grid's height
  // 2 and width 4. The CHW grid 2x5x3 is two planes of 5x3 and yields 1, 1, 5, 3.
  const Row rows[] = {
      {"BHWC grid", make<ops::ZerosOp>(std::vector<int64_t>{1, 2, 4, 2}, ml::BHWC, ml::CPU, ml::FLOAT_32,
                                       ml::ARBITRARY_CHANNELS),
       {1, 1, 2, 4}},
      {"CHW grid of two planes", make<ops::ZerosOp>(std::vector<int64_t>{2, 5, 3}, ml::CHW, ml::CPU, ml::FLOAT_32,
                                                    ml::ARBITRARY_CHANNELS),
       {1, 1, 5, 3}},
  };
  for (const auto& row : rows) {
    const Handle sampled = make<ops::GridSampleOp>(image, row.grid);
    // The size description must already agree before any evaluation.
    EXPECT_EQ(sampled->get_sizes(), row.sizes) << row.what;
    const KestoTensor value = value_of(sampled);
    EXPECT_EQ(value.tensor.sizes().vec(), row.sizes) << row.what;
    EXPECT_EQ(value.get_type(), ml::KESTO_BYTE) << row.what;
    // Every output element comes from the centre, so all are 200, and the element type stays
    // 8-bit.
    EXPECT_TRUE(value.tensor.eq(200).all().item<bool>()) << row.what;
    // The wire form rebuilds the same node.
    const auto back = kesto::computation_graph::deserialize_graph(kesto::computation_graph::serialize_graph(*sampled));
    // Serializing and rebuilding must keep the hash and the grid-derived sizes.
    EXPECT_EQ(back->hash(), sampled->hash()) << row.what;
    EXPECT_EQ(back->get_sizes(), row.sizes) << row.what;
  }
}

}  // namespace
