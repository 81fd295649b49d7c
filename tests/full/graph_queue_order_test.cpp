// Processing queue of graphs with shared inputs: the same order as the plain
// walk that re-walks every input reached again, built in linear time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/nodes/value_nodes.h"
#include "computation_graph/ops/base_op.h"
#include "graph_test_nodes.h"
#include "models/full/result_cache.h"

namespace {

using kesto::NodeList;
using kesto::NodeOp;
using kesto::NodePtr;
using kesto::computation_graph::GraphEvaluator;
using kesto::computation_graph::GraphEvaluatorImpl;
using kesto::testing::ListNode;
using kesto::testing::PairNode;
using kesto::testing::run_order;

NodePtr int_node(int v) { return kesto::FromIntOp::make<0>(v); }
// A leaf that records its run; its value is 5.
NodePtr leaf() { return kesto::testing::FetcherNode::make<0>(); }

// The walk as plainly stated: take the front of the work list, move it to
// the front of the queue (out of its old place), and put its inputs, in
// their order, ahead of the work list. Exponential on shared inputs.
std::vector<NodePtr> reference_queue(const NodePtr& root) {
  std::deque<NodePtr> queue;
  std::deque<NodePtr> work{root};
  while (!work.empty()) {
    NodePtr node = work.front();
    work.pop_front();
    auto old = std::find(queue.begin(), queue.end(), node);
    if (old != queue.end()) queue.erase(old);
    node->evaluate_cached();
    if (node->has_value()) continue;
    queue.push_front(node);
    auto children = node->get_all_children();
    work.insert(work.begin(), children.begin(), children.end());
  }
  return {queue.begin(), queue.end()};
}

class QueueOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    run_order().clear();
    kesto::workload_management::get_result_cache().clear();
  }
};

// Nodes are named by letters in the order the builder lists them; the last
// is the root. `tagged` (a letter or 0) is tagged for caching; the graph is
// then evaluated once beforehand, so that node comes from the result cache.
TEST_F(QueueOrder, SameOrderAsTheReWalkingWalkAndInputsFreedAfterTheirLastConsumer) {
  struct Case {
    const char* what;
    std::function<std::vector<NodePtr>()> build;
    char tagged;
    std::string queue;  // the expected order, front to back
  };
  const Case cases[] = {
      {"diamond",
       [] {
         auto a = leaf();
         auto b = PairNode::make<1>(a);
         auto c = PairNode::make<1>(a);
         return std::vector<NodePtr>{a, b, c, PairNode::make<0>(b, c)};
       },
       0, "acbd"},
      {"one input listed twice by one consumer, then by the root",
       [] {
         auto a = leaf();
         auto b = PairNode::make<0>(a, a);
         return std::vector<NodePtr>{a, b, PairNode::make<0>(b, a)};
       },
       0, "abc"},
      {"two shared leaves under branches listed out of their order",
       [] {
         auto a = leaf();
         auto b = leaf();
         auto c = PairNode::make<0>(a, b);
         auto d = PairNode::make<1>(b);
         auto e = PairNode::make<1>(a);
         return std::vector<NodePtr>{a, b, c, d, e, ListNode::make<1>(NodeList{c, d, e, a}, 0)};
       },
       0, "aebdcf"},
      {"diamond of diamonds",
       [] {
         auto a = leaf();
         auto b = PairNode::make<1>(a);
         auto c = PairNode::make<0>(b, a);
         auto d = PairNode::make<0>(a, b);
         return std::vector<NodePtr>{a, b, c, d, PairNode::make<0>(c, d)};
       },
       0, "abdce"},
      {"inputs listed against the order of their dependencies",
       [] {
         auto a = leaf();
         auto b = PairNode::make<1>(a);
         auto c = PairNode::make<0>(b, a);
         auto d = PairNode::make<1>(c);
         return std::vector<NodePtr>{a, b, c, d, ListNode::make<1>(NodeList{a, d, b, c, a}, 0)};
       },
       0, "abcde"},
      {"cached node in the middle, its inputs also used elsewhere",
       [] {
         auto a = leaf();
         auto b = PairNode::make<1>(a);
         auto c = PairNode::make<0>(b, a);
         auto d = PairNode::make<0>(c, b);
         auto e = PairNode::make<0>(a, c);
         return std::vector<NodePtr>{a, b, c, d, e, ListNode::make<1>(NodeList{d, e, c}, 0)};
       },
       'c', "aebdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_order().clear();
    kesto::workload_management::get_result_cache().clear();
    auto build = [&] {
      auto nodes = c.build();
      if (c.tagged) nodes[c.tagged - 'a']->set_tag_for_caching(true);
      return nodes;
    };
    if (c.tagged) {
      auto first = build();
      ASSERT_EQ(GraphEvaluator(std::make_shared<kesto::ops::BaseOp>(first.back())).evaluateToIntList().status, 1);
      run_order().clear();
    }
    const auto nodes = build();
    const NodePtr& root = nodes.back();
    auto letter = [&](const NodePtr& node) {
      auto at = std::find(nodes.begin(), nodes.end(), node);
      return at == nodes.end() ? '?' : static_cast<char>('a' + (at - nodes.begin()));
    };
    auto letters = [&](const std::vector<NodePtr>& list) {
      std::string out;
      for (const auto& node : list) out += letter(node);
      return out;
    };

    // The reference walk runs on a twin graph: values it takes from the cache
    // would otherwise be there before the evaluator's walk, which then does
    // not own (and does not free) them.
    const auto twin = build();
    std::vector<NodePtr> expected;
    for (const auto& node : reference_queue(twin.back()))
      expected.push_back(nodes[std::find(twin.begin(), twin.end(), node) - twin.begin()]);
    GraphEvaluatorImpl impl(root, false);
    const auto& queue = impl.processing_queue();
    EXPECT_EQ(letters({queue.begin(), queue.end()}), letters(expected));
    EXPECT_EQ(letters(expected), c.queue);

    // Consumers as the walk records them; a value is held from its node's
    // evaluation (or the cache) until its last consumer is done.
    std::map<NodeOp*, std::set<NodeOp*>> consumers;
    for (const auto& node : expected) {
      for (const auto& child : node->get_all_children()) consumers[child.get()].insert(node.get());
    }
    std::set<NodeOp*> done;
    for (const auto& node : nodes) {
      if (node->has_value()) done.insert(node.get());
    }
    auto expected_held = [&] {
      std::string out;
      for (const auto& node : nodes) {
        bool needed = node == root;
        for (NodeOp* consumer : consumers[node.get()]) needed = needed || !done.count(consumer);
        if (done.count(node.get()) && needed) out += letter(node);
      }
      return out;
    };
    auto held = [&] {
      std::string out;
      for (const auto& node : nodes) {
        if (node->has_value()) out += letter(node);
      }
      return out;
    };
    std::vector<int> queued_numbers;
    for (const auto& node : expected) queued_numbers.push_back(node->get_node_number());
    for (const auto& node : expected) {
      ASSERT_NE(impl.evaluate_next(), GraphEvaluatorImpl::kNodeFailed);
      done.insert(node.get());
      EXPECT_EQ(held(), expected_held()) << "after " << letter(node);
    }
    EXPECT_TRUE(impl.processing_queue().empty());
    EXPECT_EQ(run_order(), queued_numbers);
  }
}

// Each level: two nodes that both use the level below, joined by a third.
TEST_F(QueueOrder, LadderOfDiamondsAndDeepChainsAreQueuedInLinearTime) {
  struct Case {
    const char* what;
    int levels;
    bool diamonds;
    int value;
  };
  const Case cases[] = {
      {"30 diamonds", 30, true, 1 << 30},
      {"chain of 10000", 10000, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_order().clear();
    NodePtr top = int_node(1);
    std::size_t nodes = 1;
    for (int i = 0; i < c.levels; ++i) {
      if (c.diamonds) {
        top = PairNode::make<0>(PairNode::make<1>(top), PairNode::make<1>(top));
        nodes += 3;
      } else {
        top = PairNode::make<1>(top);
        nodes += 1;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    GraphEvaluator evaluator(std::make_shared<kesto::ops::BaseOp>(top));
    EXPECT_EQ(evaluator.impl().processing_queue().size(), nodes);
    const auto result = evaluator.evaluateToIntList();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 0.5);
    EXPECT_EQ(result.status, 1);  // an int root is no int list
    EXPECT_EQ(evaluator.impl().root_value().value.get_int(), c.value);
    auto runs = run_order();
    EXPECT_EQ(runs.size(), nodes - 1);  // every node but the int leaf records its run
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(std::adjacent_find(runs.begin(), runs.end()), runs.end()) << "a node ran twice";
  }
}

}  // namespace
