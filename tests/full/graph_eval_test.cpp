// In-process evaluation: processing order, freeing of inputs, progress and
// cancellation, result caching, root conversions and the DOT export.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <opencv2/core.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/nodes/full/from_cv_mat_op.h"
#include "computation_graph/nodes/value_nodes.h"
#include "computation_graph/ops/full/cv_mat_ops.h"
#include "computation_graph/ops/value_ops.h"
#include "failure.h"
#include "graph_test_nodes.h"
#include "ml_core/kesto_index.h"
#include "models/full/result_cache.h"
#include "models/kesto_world.h"

namespace {

using kesto::NodeList;
using kesto::NodeOp;
using kesto::NodePtr;
using kesto::computation_graph::GraphEvaluator;
using kesto::computation_graph::GraphEvaluatorImpl;
using kesto::testing::failureOf;
using kesto::testing::ListNode;
using kesto::testing::PairNode;
using kesto::testing::run_order;
using kesto::testing::StatusNode;
namespace ops = kesto::ops;
namespace ml = kesto::ml_core;

// Builds an integer leaf; in these tests integer leaves never appear in run_order(), so expected
// run orders leave them out.
NodePtr int_node(int v) { return kesto::FromIntOp::make<0>(v); }
// Wraps a node in the BaseOp handle that GraphEvaluator takes as its root.
std::shared_ptr<ops::BaseOp> handle(NodePtr node) { return std::make_shared<ops::BaseOp>(std::move(node)); }
// Turns nodes into their node numbers, the form run_order() records, so expected orders can be
// compared with it directly.
std::vector<int> numbers(const std::vector<NodePtr>& nodes) {
  std::vector<int> out;
  for (const auto& n : nodes) out.push_back(n->get_node_number());
  return out;
}

// Records every question and notification in order.
class RecordingCallback final : public ml::ProgressCallback {
 public:
  // The cancel predicate gets the callback itself, so it can decide from the processed and total
  // counts the evaluator has written into it; without a predicate the evaluation is never
  // cancelled.
  explicit RecordingCallback(std::function<bool(const RecordingCallback&)> cancel = nullptr,
                             std::function<void()> on_each = nullptr)
      : cancel(std::move(cancel)), on_each(std::move(on_each)) {}
  // Logs the question before answering it, so tests can see where cancellation is checked relative
  // to the progress reports.
  bool is_cancelled() override {
    events.push_back("cancel?");
    return cancel && cancel(*this);
  }
  // Logs "processed/total" as they stand at that moment, then runs the optional hook, which tests
  // use to inspect node values at each report.
  void on_progress() override {
    events.push_back(std::to_string(processed) + "/" + std::to_string(total));
    if (on_each) on_each();
  }
  std::vector<std::string> events;

 private:
  std::function<bool(const RecordingCallback&)> cancel;
  std::function<void()> on_each;
};

// D(B(A), C(A)) with D listing B before C.
struct Diamond {
  // b and c each take a, and d takes b then c, so a has two consumers and is only freed once both
  // have run.
  NodePtr a = int_node(1);
  NodePtr b = PairNode::make<1>(a);
  NodePtr c = PairNode::make<1>(a);
  NodePtr d = PairNode::make<0>(b, c);
};

// The result cache is process-wide, so it is cleared along with the run record; otherwise values
// cached by an earlier test would cut off subgraphs here.
class GraphEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    run_order().clear();
    kesto::workload_management::get_result_cache().clear();
  }
};

// The queue holds c before b even though d lists b first: the walk puts each input in front of its
// consumer, so c ends up just behind a, and a moves to the front again when c reaches it.
TEST_F(GraphEvaluation, DiamondRunsInputsFirstAndFreesThemWhenAllConsumersAreDone) {
  Diamond g;
  GraphEvaluator evaluator(handle(g.d));
  // The queue is built by the constructor, before any evaluation.
  const auto& queue = evaluator.impl().processing_queue();
  EXPECT_EQ(numbers({queue.begin(), queue.end()}), numbers({g.a, g.c, g.b, g.d}));

  std::vector<std::string> holding;
  // At each notification, records which of the four nodes currently hold a value.
  auto callback = std::make_shared<RecordingCallback>(nullptr, [&] {
    std::string held;
    const std::vector<std::pair<std::string, NodePtr>> nodes = {{"A", g.a}, {"B", g.b}, {"C", g.c}, {"D", g.d}};
    for (const auto& [name, node] : nodes) {
      if (node->has_value()) held += name;
    }
    holding.push_back(held);
  });
  // evaluate_graph returns a status (0 for success), the root's value and its hash.
  const auto result = evaluator.impl().evaluate_graph(callback);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.value.get_int(), 2);
  EXPECT_EQ(result.hash, g.d->hash());
  // a is an integer leaf and so is missing from the run order.
  EXPECT_EQ(run_order(), numbers({g.c, g.b, g.d}));
  // Two notifications per node, both after the inputs were freed.
  EXPECT_EQ(holding, (std::vector<std::string>{"A", "A", "AC", "AC", "BC", "BC", "D", "D"}));
}

// Nodes named by letters; `held` lists, after each evaluated node, the
// letters of the nodes that hold a value.
TEST_F(GraphEvaluation, InputsReachedAgainMoveAheadAndAreFreedAfterTheirLastConsumer) {
  // Each case builds its own fresh graph, so values and queue state do not carry over between
  // cases.
  struct Case {
    const char* what;
    std::function<std::vector<NodePtr>()> build;  // nodes "a", "b", ...; the last is the root
    std::string queue;
    std::vector<std::string> held;
  };
  // In the first case, a stays held after b because the root c also reads it, and only c is left
  // at the end. In the second, d consumes c and b, but the root e reads them again, so a to d are
  // all still held after d.
  const Case cases[] = {
      {"one input listed twice, then again by the root",
       [] {
         auto a = int_node(1);
         auto p = PairNode::make<0>(a, a);
         return std::vector<NodePtr>{a, p, PairNode::make<0>(p, a)};
       },
       "abc",
       {"a", "ab", "c"}},
      {"a chain reached again through later consumers",
       [] {
         auto a = int_node(1);
         auto b = PairNode::make<1>(a);
         auto c = PairNode::make<1>(b);
         auto d = PairNode::make<0>(c, b);
         return std::vector<NodePtr>{a, b, c, d, ListNode::make<1>(NodeList{b, d, c, a, d}, 0)};
       },
       "abcde",
       {"a", "ab", "abc", "abcd", "e"}},
  };
  for (const auto& c : cases) {
    const auto nodes = c.build();
    // Returns the letters, in builder order, of the nodes the predicate selects.
    auto letters = [&](auto&& selected) {
      std::string out;
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (selected(nodes[i])) out += static_cast<char>('a' + i);
      }
      return out;
    };
    // The second constructor argument is false here; the memory-fetcher test passes true.
    GraphEvaluatorImpl impl(nodes.back(), false);
    std::string queue;
    for (const auto& queued : impl.processing_queue()) {
      queue += letters([&](const NodePtr& n) { return n == queued; });
    }
    EXPECT_EQ(queue, c.queue) << c.what;
    std::vector<std::string> held;
    // Steps node by node: evaluate_next returns kMoreNodes while work remains and kQueueEmpty
    // after the last node.
    int step = GraphEvaluatorImpl::kMoreNodes;
    while (step == GraphEvaluatorImpl::kMoreNodes) {
      step = impl.evaluate_next();
      held.push_back(letters([](const NodePtr& n) { return n->has_value(); }));
    }
    EXPECT_EQ(step, GraphEvaluatorImpl::kQueueEmpty) << c.what;
    EXPECT_EQ(held, c.held) << c.what;
  }
}

// The graph has five distinct nodes: a, b, their pair, the leaf 3 and the list root. a and b are
// listed twice but counted once, so every report shows a total of 5.
TEST_F(GraphEvaluation, ProgressIsReportedTwicePerNodeAfterOneCancelQuestion) {
  auto a = int_node(1);
  auto b = int_node(2);
  auto root = ListNode::make<1>(NodeList{a, PairNode::make<0>(a, b), b, int_node(3)}, 0);
  GraphEvaluator evaluator(handle(root));
  auto callback = std::make_shared<RecordingCallback>();
  evaluator.impl().evaluate_graph(callback);
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) {
    expected.insert(expected.end(), {"cancel?", std::to_string(i) + "/5", std::to_string(i) + "/5"});
  }
  EXPECT_EQ(callback->events, expected);
}

TEST_F(GraphEvaluation, CancelBetweenNodesAndResume) {
  // Cancellation is asked before each node, so this stops on the third question, after two nodes
  // (a and c) have been evaluated.
  auto stop_after_two = std::make_shared<RecordingCallback>([](const auto& cb) { return cb.processed >= 2; });
  Diamond h;
  GraphEvaluator resumable(handle(h.d));
  auto first = resumable.impl().evaluate_graph(stop_after_two);
  // Status 2 means the evaluation was cancelled; the queue keeps b and d for the next call.
  EXPECT_EQ(first.status, 2);
  EXPECT_EQ(run_order(), numbers({h.c}));
  EXPECT_EQ(stop_after_two->events,
            (std::vector<std::string>{"cancel?", "1/4", "1/4", "cancel?", "2/4", "2/4", "cancel?"}));

  auto go_on = std::make_shared<RecordingCallback>();
  // The same evaluator resumes where it stopped and evaluates only the remaining b and d.
  auto second = resumable.impl().evaluate_graph(go_on);
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.value.get_int(), 2);
  EXPECT_EQ(run_order(), numbers({h.c, h.b, h.d}));
  // The total still counts the nodes evaluated before the pause.
  EXPECT_EQ(go_on->events,
            (std::vector<std::string>{"cancel?", "3/4", "3/4", "cancel?", "4/4", "4/4"}));

  run_order().clear();
  Diamond k;
  GraphEvaluator never(handle(k.d));
  // Cancelling at the first question leaves every node unevaluated, including the leaf a.
  auto at_once = std::make_shared<RecordingCallback>([](const auto&) { return true; });
  EXPECT_EQ(never.evaluateToRawMemory(at_once).status, 2);
  EXPECT_TRUE(run_order().empty());
  EXPECT_FALSE(k.a->has_value());
}

// Only run status 2 passes through unchanged; every other non-zero status, including negative
// ones, is reported as 1.
TEST_F(GraphEvaluation, RunStatusesOtherThanSuccessStopTheEvaluation) {
  struct Case {
    int run_status;
    int expected;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{7, 1}, Case{-1, 1}}) {
    auto input = int_node(4);
    auto failing = StatusNode::make<0>(input, c.run_status);
    auto root = PairNode::make<1>(failing);
    GraphEvaluator evaluator(handle(root));
    EXPECT_EQ(evaluator.evaluateToIntList().status, c.expected) << c.run_status;
    EXPECT_FALSE(failing->has_value()) << c.run_status;
    // The failed node stays at the front and is tried again.
    EXPECT_EQ(evaluator.impl().processing_queue().front(), failing) << c.run_status;
    // Only the input was counted as processed; the failed node is not counted.
    EXPECT_EQ(evaluator.impl().nodes_processed, 1u) << c.run_status;
    // A second call tries the failed node again and fails the same way.
    EXPECT_EQ(evaluator.evaluateToIntList().status, c.expected) << c.run_status;
  }
}

// The first evaluation tags sub and stores its value, 7, in the result cache. A rebuilt graph with
// the same hash then finds that value while its queue is built.
TEST_F(GraphEvaluation, TaggedNodeFoundInTheCacheCutsOffItsSubgraph) {
  auto build = [] {
    auto shared = int_node(3);
    auto sub = PairNode::make<0>(PairNode::make<1>(shared), int_node(4));
    auto root = PairNode::make<0>(sub, int_node(5));
    sub->set_tag_for_caching(true);
    return std::pair{sub, root};
  };
  auto [first_sub, first_root] = build();
  GraphEvaluator first(handle(first_root));
  // The conversion fails, but only after the whole graph ran, so sub's value was still cached.
  ASSERT_EQ(first.evaluateToRawMemory().status, 1);  // an int root has no raw memory
  // Three pair nodes ran: the one over the shared leaf, sub and the root; integer leaves are not
  // recorded.
  EXPECT_EQ(run_order().size(), 3u);

  run_order().clear();
  auto [sub, root] = build();
  ASSERT_EQ(sub->hash(), first_sub->hash());
  GraphEvaluator second(handle(root));
  const auto& queue = second.impl().processing_queue();
  // sub and its inputs are left out of the queue, because sub already has its value from the
  // cache.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.back(), root);
  EXPECT_TRUE(sub->has_value());
  const auto result = second.impl().evaluate_graph(nullptr);
  // The root adds sub's cached 7 to the leaf 5, giving 12; only the root itself runs.
  EXPECT_EQ(result.value.get_int(), 3 + 4 + 5);
  EXPECT_EQ(run_order(), (std::vector<int>{root->get_node_number()}));

  // A tagged root found in the cache leaves nothing to do.
  auto [cached_sub, unused_root] = build();
  (void)unused_root;
  // The logging level is lowered only while the evaluator is constructed, where the node count is
  // logged, and is restored to 2 right after.
  kesto::Logging::CaptureLog log;
  kesto::Logging::logger.setLoggingLevel(0);
  GraphEvaluator cached(handle(cached_sub));
  kesto::Logging::logger.setLoggingLevel(2);
  EXPECT_TRUE(log.contains("1Nodes total: 0"));
  // Status 1 because the root holds an integer (7), not an int list; root_value still gives the
  // integer.
  EXPECT_EQ(cached.evaluateToIntList().status, 1);
  EXPECT_EQ(cached.impl().root_value().value.get_int(), 7);
}

TEST_F(GraphEvaluation, EvaluatingOneNodeAndTheResultCache) {
  auto tagged = PairNode::make<1>(int_node(6));
  tagged->set_tag_for_caching(true);
  // evaluate_node evaluates a single node, so the input has to be evaluated first by hand.
  std::static_pointer_cast<NodeOp>(tagged->get_children().front())->evaluate_node();
  ASSERT_EQ(tagged->evaluate_node().status, 0);
  EXPECT_TRUE(tagged->has_cached_value());
  const auto runs = run_order().size();
  // A tagged node with a cached value returns it without running again, so run_order does not
  // grow.
  EXPECT_EQ(tagged->evaluate_node().value.get_int(), 6);
  EXPECT_EQ(run_order().size(), runs);

  auto untagged = PairNode::make<1>(int_node(6));
  std::static_pointer_cast<NodeOp>(untagged->get_children().front())->evaluate_node();
  untagged->evaluate_node();
  untagged->set_tag_for_caching(true);
  // The cache is keyed by hash, so an untagged node that was evaluated first sees the tagged
  // node's entry once it is tagged.
  EXPECT_TRUE(untagged->has_cached_value());  // same hash as the tagged one

  auto failing = StatusNode::make<0>(int_node(1), 1);
  failing->set_tag_for_caching(true);
  // A failed evaluation leaves nothing in the cache.
  EXPECT_EQ(failing->evaluate_node().status, 1);
  EXPECT_FALSE(failing->has_cached_value());

  auto& cache = kesto::workload_management::get_result_cache();
  const ml::KestoHash list_key(1, 1, 1, 1), single_key(2, 2, 2, 2);
  cache.insert(std::vector<ml::KestoIValue>{ml::KestoIValue(10), ml::KestoIValue(11)}, list_key);
  cache.insert(ml::KestoIValue(12), single_key);
  // For a list entry the index selects an element (index 1 gives 11); an index past the end throws
  // out_of_range.
  EXPECT_EQ(tagged->lookup_cached_value(1, list_key)->get_int(), 11);
  EXPECT_EQ(failureOf([&] { tagged->lookup_cached_value(2, list_key); }).kind, "out_of_range");
  // For a single value the index is ignored, so index 5 still gives 12; a key that is not in the
  // cache gives nullptr.
  EXPECT_EQ(tagged->lookup_cached_value(5, single_key)->get_int(), 12);
  EXPECT_EQ(tagged->lookup_cached_value(0, ml::KestoHash(3, 3, 3, 3)), nullptr);
}

TEST_F(GraphEvaluation, RootConversions) {
  cv::Mat image(2, 3, CV_8UC3);
  for (int i = 0; i < 18; ++i) image.data[i] = static_cast<uchar>(i * 10);

  GraphEvaluator to_mat(std::make_shared<ops::FromCVMatOp>(image));
  // The CV matrix result is a copy: its pixels equal the input's, but its data pointer differs.
  const auto mat = to_mat.evaluateToCVMat();
  ASSERT_EQ(mat.status, 0);
  EXPECT_EQ(mat.value.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(mat.value, image, cv::NORM_L1), 0);
  EXPECT_NE(mat.value.data, image.data);

  auto mat_root = std::make_shared<ops::FromCVMatOp>(image);
  GraphEvaluator to_memory(mat_root);
  const auto memory = to_memory.evaluateToRawMemory();
  // The raw memory is BCHW bytes with sizes {1, 3, 2, 3} for a 2x3 three-channel image. It carries
  // the root's hash and owns its buffer.
  ASSERT_EQ(memory.status, 0);
  EXPECT_EQ(memory.value->get_order(), ml::BCHW);
  EXPECT_EQ(memory.value->get_type(), ml::KESTO_BYTE);
  EXPECT_EQ(memory.value->get_memory_sizes(), (std::vector<int64_t>{1, 3, 2, 3}));
  EXPECT_EQ(memory.value->get_hash(), mat_root->hash());
  EXPECT_TRUE(memory.value->has_ownership());
  const auto* bytes = static_cast<const unsigned char*>(memory.value->get_data_ptr());
  // Planes: every pixel's first channel, then the second, then the third.
  for (int channel = 0; channel < 3; ++channel) {
    // For example, channel 1 at pixel 2 sits at byte 8 and equals input byte 2*3+1 = 7, which
    // holds 70.
    for (int pixel = 0; pixel < 6; ++pixel) EXPECT_EQ(bytes[channel * 6 + pixel], (pixel * 3 + channel) * 10);
  }

  // A BHWC view of a BCHW tensor reaches the host in BHWC byte order.
  auto permuted = kesto::testing::PermuteNode::make<0>(kesto::FromCVMatOp::make<0>(image));
  // The permuted view is reported as BHWC with sizes {1, 2, 3, 3}, and its bytes match the
  // interleaved input byte for byte.
  GraphEvaluator to_view_memory(handle(permuted));
  const auto view_memory = to_view_memory.evaluateToRawMemory();
  ASSERT_EQ(view_memory.status, 0);
  EXPECT_EQ(view_memory.value->get_order(), ml::BHWC);
  EXPECT_EQ(view_memory.value->get_memory_sizes(), (std::vector<int64_t>{1, 2, 3, 3}));
  EXPECT_EQ(std::string(static_cast<const char*>(view_memory.value->get_data_ptr()), 18),
            std::string(reinterpret_cast<const char*>(image.data), 18));

  GraphEvaluator to_text(std::make_shared<ops::FromTextOp>("some text"));
  EXPECT_EQ(to_text.evaluateToString().value, "some text");
  GraphEvaluator int_as_text(std::make_shared<ops::FromIntOp>(3));
  // Asking an integer root for a string fails with status 1 and an empty value.
  const auto wrong = int_as_text.evaluateToString();
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.value, "");

  auto list = std::make_shared<ops::FromIntListOp>(std::vector<int64_t>{4, -5, 6});
  GraphEvaluator to_list(list);
  run_order().clear();
  EXPECT_EQ(to_list.evaluateToIntList().value, (std::vector<int64_t>{4, -5, 6}));
  // A second conversion reuses the root's value without re-running, so nodes_processed stays 1.
  EXPECT_EQ(to_list.evaluateToIntList().value, (std::vector<int64_t>{4, -5, 6}));
  EXPECT_EQ(to_list.impl().nodes_processed, 1u);

  const std::vector<std::pair<std::string, std::shared_ptr<ops::BaseOp>>> not_lists = {
      {"none", std::make_shared<ops::NoneOp>()},
      {"bool", std::make_shared<ops::FromBoolOp>(true)},
      {"float", std::make_shared<ops::FromFloatOp>(0.5f)}};
  for (const auto& [what, root] : not_lists) {
    GraphEvaluator evaluator(root);
    EXPECT_EQ(evaluator.evaluateToIntList().status, 1) << what;
  }
  GraphEvaluator float_value(std::make_shared<ops::FromFloatOp>(0.5f));
  float_value.evaluateToString();
  // Even when the conversion fails, the evaluated root value remains available through
  // root_value().
  EXPECT_EQ(float_value.impl().root_value().value.get_double(), 0.5);
}

TEST_F(GraphEvaluation, MemoryFetcherModeStopsAtMissingMemory) {
  auto fetcher = kesto::testing::FetcherNode::make<0>();
  auto root = PairNode::make<0>(int_node(1), fetcher);
  // With the second argument true, the evaluator stops at a fetcher whose memory is missing.
  GraphEvaluatorImpl impl(root, true);
  ASSERT_EQ(impl.processing_queue().front(), fetcher);
  EXPECT_EQ(impl.evaluate_next(), GraphEvaluatorImpl::kMissingMemory);
  // Both calls report the missing memory without consuming anything: all three nodes stay queued
  // and nothing is counted or run.
  EXPECT_EQ(impl.evaluate_next(), GraphEvaluatorImpl::kMissingMemory);
  EXPECT_EQ(impl.processing_queue().size(), 3u);
  EXPECT_EQ(impl.find_missing_memory_fetcher(), fetcher);
  EXPECT_EQ(impl.nodes_processed, 0u);
  EXPECT_TRUE(run_order().empty());

  GraphEvaluator in_fetcher_mode(handle(PairNode::make<0>(int_node(1), kesto::testing::FetcherNode::make<0>())), true);
  // Through GraphEvaluator, fetcher mode ends in status 1.
  EXPECT_EQ(in_fetcher_mode.evaluateToIntList().status, 1);
  GraphEvaluator plain(handle(PairNode::make<0>(int_node(1), kesto::testing::FetcherNode::make<0>())));
  plain.evaluateToIntList();
  // Without fetcher mode the fetcher runs and gives 5, so the root gives 1 + 5 = 6.
  EXPECT_EQ(plain.impl().root_value().value.get_int(), 6);
}

TEST_F(GraphEvaluation, RootHandlesAreChecked) {
  // A null handle and a handle without a node are both rejected with invalid_argument.
  EXPECT_EQ(failureOf([] { GraphEvaluator(nullptr); }).kind, "invalid_argument");
  EXPECT_EQ(failureOf([] { GraphEvaluator(std::make_shared<ops::BaseOp>()); }).kind, "invalid_argument");
}

TEST_F(GraphEvaluation, IndexEntriesConvertForTheTensorLibrary) {
  auto tensor_node = kesto::FromCVMatOp::make<0>(cv::Mat(1, 2, CV_32FC1, cv::Scalar(1.0)));
  // An index entry holding a node is converted into a tensor index; the conversion evaluates the
  // node, so the node holds a value afterwards.
  const ml::KestoIndex node_entry(handle(tensor_node));
  const auto converted = ml::KestoIndex::to_torch_index(node_entry, nullptr);
  EXPECT_TRUE(converted.is_tensor());
  EXPECT_TRUE(tensor_node->has_value());
  EXPECT_TRUE(ml::KestoIndex::to_torch_index(ml::KestoIndex(int64_t{3}), nullptr).is_integer());
  EXPECT_TRUE(ml::KestoIndex::to_torch_index(ml::Slice(1, 5, 2), nullptr).is_slice());
  EXPECT_TRUE(ml::KestoIndex::to_torch_index(ml::KestoIndex(), nullptr).is_none());
  const auto f = failureOf([] {
    // A node handle without a node is rejected with invalid_argument.
    ml::KestoIndex::to_torch_index(ml::KestoIndex(std::make_shared<ops::BaseOp>()), nullptr);
  });
  EXPECT_EQ(f.kind, "invalid_argument");
}

// One DOT edge line, from a consumer to one of its inputs, each end named by its display name.
std::string dot_line(const NodePtr& from, const NodePtr& to) {
  return "    \"" + from->node_display_name() + "\" -> \"" + to->node_display_name() + "\";\n";
}

// Edges are listed per node, in input order, with d's before those of b and c. An input listed
// twice gives two identical edges, and a lone node gives no edges.
TEST_F(GraphEvaluation, DotTextOfSmallGraphs) {
  Diamond g;
  auto twice = PairNode::make<0>(g.a, g.a);
  auto chain = PairNode::make<1>(g.b);
  struct Case {
    const char* what;
    NodePtr root;
    std::string lines;
  };
  const Case cases[] = {
      {"single node", g.a, ""},
      {"chain", chain, dot_line(chain, g.b) + dot_line(g.b, g.a)},
      {"diamond", g.d, dot_line(g.d, g.b) + dot_line(g.d, g.c) + dot_line(g.b, g.a) + dot_line(g.c, g.a)},
      {"same input twice", twice, dot_line(twice, g.a) + dot_line(twice, g.a)},
  };
  for (const auto& c : cases) {
    GraphEvaluator evaluator(handle(c.root));
    EXPECT_EQ(evaluator.to_dot_string(), "digraph G {\n" + c.lines + "}\n") << c.what;
  }
  // A display name is the node's type name as a string, then a space and its node number.
  EXPECT_EQ(dot_line(g.d, g.b),
            "    \"N5kesto7testing8PairNodeE " + std::to_string(g.d->get_node_number()) +
                "\" -> \"N5kesto7testing8PairNodeE " + std::to_string(g.b->get_node_number()) + "\";\n");
}

TEST_F(GraphEvaluation, DotFilesAreWrittenOrTheFailureReported) {
  Diamond g;
  GraphEvaluator evaluator(handle(g.d));
  // The folder name includes the process id, so parallel test runs do not write to the same place.
  const auto folder = std::filesystem::temp_directory_path() / ("graph_dot_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "graph.dot";
  const auto written = failureOf([&] { evaluator.to_dot_file(path); });
  EXPECT_EQ(written.kind, "none");
  // Both outcomes are logged at level 4 with the target path. An unwritable path also throws
  // runtime_error, which the second check expects.
  EXPECT_EQ(kesto::testing::leveled(written.log), std::vector<std::string>{"4 wrote graph to " + path.string()});
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), evaluator.to_dot_string());

  const auto missing = folder / "no such folder" / "graph.dot";
  const auto failed = failureOf([&] { evaluator.to_dot_file(missing); });
  EXPECT_EQ(failed.kind, "runtime_error");
  EXPECT_EQ(kesto::testing::leveled(failed.log),
            std::vector<std::string>{"4 cannot write graph to " + missing.string()});
  std::filesystem::remove_all(folder);
}

// The cache survives the inner world's destruction while the outer world is still alive, and is
// cleared only when the last world goes.
TEST(GraphWorld, TheLastWorldObjectClearsTheResultCache) {
  auto& cache = kesto::workload_management::get_result_cache();
  cache.clear();
  const ml::KestoHash key(9, 9, 9, 9);
  auto outer = std::make_unique<kesto::workload_management::KestoWorld>();
  {
    kesto::workload_management::KestoWorld inner;
    cache.insert(ml::KestoIValue(1), key);
  }
  EXPECT_TRUE(cache.contains(key));
  outer.reset();
  EXPECT_FALSE(cache.contains(key));
  EXPECT_FALSE(kesto::workload_management::KestoWorld::is_ipc_initialized());
  EXPECT_EQ(kesto::workload_management::KestoWorld::get_ipc_manager(), nullptr);
}

// Four threads each draw 200 node numbers; after sorting, adjacent_find finds no two equal, so no
// number was handed out twice.
TEST(GraphNodeNumbers, DistinctAcrossThreads) {
  std::vector<std::vector<int>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 200; ++i) out.push_back(kesto::NoneOp::make<0>()->get_node_number());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (auto& out : drawn) all.insert(all.end(), out.begin(), out.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace

namespace {

// An evaluator frees only the values it produced: a second evaluator that
// consumes a node the first one evaluated leaves that value to its owner.
TEST_F(GraphEvaluation, ValuesOfOtherEvaluatorsAreNotFreed) {
  NodePtr a = int_node(1);
  NodePtr r = PairNode::make<1>(a);
  GraphEvaluator first(handle(r));
  // The first evaluator produced r's value, so it owns that value.
  ASSERT_EQ(first.impl().evaluate_graph(nullptr).status, 0);
  ASSERT_TRUE(r->has_value());

  NodePtr s = PairNode::make<0>(r, r);
  GraphEvaluator second(handle(s));
  ASSERT_EQ(second.impl().evaluate_graph(nullptr).status, 0);
  // The second evaluator read r twice but did not produce it, so it leaves r's value in place.
  EXPECT_TRUE(r->has_value());
  const auto again = first.impl().evaluate_graph(nullptr);
  ASSERT_EQ(again.status, 0);
  // The first evaluator's queue is already empty; asking again returns the root value it kept, 1.
  EXPECT_EQ(again.value.get_int(), 1);
}

}  // namespace

#include "small_stack.h"

namespace {

// A plug-in evaluates on a secondary thread with a small stack: a chain far
// deeper than recursion would allow there builds, evaluates, hashes its
// result and is freed on that thread.
TEST_F(GraphEvaluation, DeepChainOnASmallStack) {
  // Building, evaluating, hashing and freeing all happen inside the lambda, so each of them must
  // avoid deep recursion.
  kesto::testing::runOnSmallStack([] {
    NodePtr node = int_node(1);
    // Each level adds a zero leaf to the level below, so the root's value stays 1 after 20000
    // levels.
    for (int i = 0; i < 20000; ++i) node = PairNode::make<0>(node, int_node(0));
    GraphEvaluator evaluator(handle(node));
    const auto result = evaluator.impl().evaluate_graph(nullptr);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.value.get_int(), 1);
    EXPECT_EQ(result.hash, node->hash());
  });
}

}  // namespace
