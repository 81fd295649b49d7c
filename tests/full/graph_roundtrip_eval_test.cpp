// A graph written to bytes and rebuilt by the node factory evaluates to what
// the original evaluates to, with the same hashes; image matrices that do
// not fit their data are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/graph_serialization.h"
#include "computation_graph/node_messages.h"
#include "computation_graph/nodes/full/from_cv_mat_op.h"
#include "failure.h"
#include "ml_core/full/kesto_ivalue.h"
#include "ml_core/full/kesto_tensor.h"
#include "roundtrip_graphs.h"

namespace {

namespace cg = kesto::computation_graph;
namespace ml = kesto::ml_core;
using kesto::NodeOp;
using kesto::NodePtr;
using kesto::testing::outcome;

// A fresh evaluator per call, so no evaluator state carries over from the original graph to the
// rebuilt one.
cg::GraphResult evaluate(const std::shared_ptr<NodeOp>& root) {
  cg::GraphEvaluatorImpl evaluator(root, false);
  return evaluator.evaluate_graph(nullptr);
}

// Values are alike when they are equal and, for tensors, carry the same
// element type and tags.
bool alike(const ml::KestoIValue& a, const ml::KestoIValue& b) {
  // Plain equality comes first. Only tensors need more: scalar type, order, colour format and
  // value range must match as well.
  if (!(a == b)) return false;
  if (!a.holds_tensor()) return true;
  const auto& x = a.get_tensor();
  const auto& y = b.get_tensor();
  return x.tensor.scalar_type() == y.tensor.scalar_type() && x.order == y.order &&
         x.color_format == y.color_format && x.value_range == y.value_range;
}

using kesto::testing::GraphCase;

// A run that throws (SubOp with an int is refused) must throw alike.
std::string evaluation_of(const std::shared_ptr<NodeOp>& root, cg::GraphResult& result) {
  // When nothing throws, the failure's kind reads "none". So both graphs give the same text
  // whether they throw or not.
  const auto f = kesto::testing::failureOf([&] { result = evaluate(root); });
  return f.kind + " " + f.what;
}

void expect_round_trip_evaluates_alike(const GraphCase& c) {
  // The original is serialized, rebuilt from the bytes through the node factory, and its root must
  // hash like the original's.
  const NodePtr original = c.build();
  const std::string bytes = cg::serialize_graph(original);
  const auto handle = cg::deserialize_graph(bytes);
  ASSERT_TRUE(handle && handle->get_node()) << c.what;
  auto rebuilt = std::dynamic_pointer_cast<NodeOp>(handle->get_node());
  ASSERT_TRUE(rebuilt) << c.what;
  EXPECT_EQ(rebuilt->hash(), original->hash()) << c.what;
  // Both byte forms are parsed back into the wire message. The rebuilt graph must have as many
  // records as the sent one, and each record must carry the same type name and constructor id at
  // the same index.
  model_graph::Graph sent;
  model_graph::Graph again;
  ASSERT_TRUE(sent.ParseFromString(bytes));
  ASSERT_TRUE(again.ParseFromString(cg::serialize_graph(rebuilt)));
  ASSERT_EQ(again.nodes_size(), sent.nodes_size()) << c.what;
  for (int i = 0; i < sent.nodes_size(); ++i) {
    EXPECT_EQ(again.nodes(i).name(), sent.nodes(i).name()) << c.what;
    EXPECT_EQ(again.nodes(i).used_constructor_id(), sent.nodes(i).used_constructor_id()) << c.what;
  }
  // Shared inputs stay shared: the evaluator queues each node once.
  EXPECT_EQ(cg::GraphEvaluatorImpl(rebuilt, false).processing_queue().size(),
            static_cast<std::size_t>(sent.nodes_size()))
      << c.what;
  // Both results start default-built. A run that throws never assigns its result, so a throwing
  // original and a throwing copy compare as equal defaults.
  cg::GraphResult want;
  cg::GraphResult got;
  const std::string want_failure = evaluation_of(original, want);
  EXPECT_EQ(evaluation_of(rebuilt, got), want_failure) << c.what;
  EXPECT_EQ(got.status, want.status) << c.what;
  EXPECT_EQ(got.hash, want.hash) << c.what;
  EXPECT_TRUE(alike(got.value, want.value)) << c.what;
}

TEST(GraphRoundTrip, EveryConstructorOfEveryTypeEvaluatesAlike) {
  auto cases = kesto::testing::every_constructor_graphs();
  // The evaluator's queue walk follows every path to a shared input, so a
  // deep ladder of diamonds costs it 2^levels steps: evaluate a short one.
  cases.erase(std::remove_if(cases.begin(), cases.end(), [](const auto& c) { return c.what.rfind("ladder", 0) == 0; }),
              cases.end());
  cases.push_back({"ladder of 10 diamonds", [] { return kesto::testing::diamond_ladder(10); }});
  // Random 3x2 8-bit three-channel pixels. The results are alike only if the wire carries every
  // byte.
  cases.push_back({"FromCVMatOp 0, 8-bit RGB", [] {
                     cv::Mat mat(3, 2, CV_8UC3);
                     cv::randu(mat, 0, 255);
                     return kesto::FromCVMatOp::make<0>(mat);
                   }});
  // Rect(1, 1, 3, 2) is 3 columns and 2 rows of the 4x5 matrix. Its rows hold 3 floats but lie 5
  // floats apart, so only the view's own pixels may cross the wire.
  cases.push_back({"FromCVMatOp 0, float view into a larger matrix", [] {
                     cv::Mat big(4, 5, CV_32FC1);
                     cv::randu(big, -1.0f, 1.0f);
                     return kesto::FromCVMatOp::make<0>(big(cv::Rect(1, 1, 3, 2)));
                   }});
  // Deeper than the reader once took: in process and received alike.
  cases.push_back({"chain of 20,000 nodes", [] {
                     // One image and 19,999 AbsOp layers make 20,000 nodes, each the only input of
                     // the next.
                     NodePtr chain = kesto::testing::image();
                     for (int i = 1; i < 20000; ++i) chain = kesto::AbsOp::make<0>(chain);
                     return chain;
                   }});
  for (const auto& c : cases) expect_round_trip_evaluates_alike(c);
}

// Hand-builds the bytes of a one-node graph: a FromCVMatOp record with id 4, whose params hold the
// given rows, columns, element type and data_bytes bytes of 0x02. last_node_id is set to that same
// id.
std::string cv_mat_graph(int64_t rows, int64_t cols, int64_t type, std::size_t data_bytes) {
  model_graph_nodes::FromCVMatOp params;
  auto* mat = params.mutable_cv_mat();
  mat->set_rows(rows);
  mat->set_cols(cols);
  mat->set_elemtype(type);
  mat->set_data(std::string(data_bytes, '\x02'));
  model_graph::Graph graph;
  auto* record = graph.add_nodes();
  record->set_id(4);
  record->set_name("FromCVMatOp");
  record->set_serialized_params(params.SerializeAsString());
  graph.set_last_node_id(4);
  return graph.SerializeAsString();
}

TEST(GraphRoundTrip, ImageMatricesThatDoNotFitTheirDataAreRefused) {
  const std::string short_data = "runtime_error: image matrix data is shorter than its size and type";
  const std::string invalid = "runtime_error: image matrix with invalid size or type";
  const int64_t big = 2147483647;
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;  // the start of the outcome
  };
  // Worked sizes: 2x3 of CV_8UC3 needs 2 * 3 * 3 = 18 bytes, so 17 is one short. A 1x1 CV_64FC4
  // needs 32 bytes and gets 0. Zero rows need 0 bytes whatever the column count. big * big rows
  // and columns at 512 doubles each (4096 bytes) come to about 1.9e22, which is past 2^63, and
  // that case must still be refused as short.
  const Case cases[] = {
      {"exact data", cv_mat_graph(2, 3, CV_8UC3, 18), "2x3"},
      {"empty matrix", cv_mat_graph(0, 0, CV_8UC1, 0), "0x0"},
      {"no rows, many columns", cv_mat_graph(0, big, CV_32FC4, 0), "0x2147483647"},
      {"one byte short", cv_mat_graph(2, 3, CV_8UC3, 17), short_data},
      {"no data", cv_mat_graph(1, 1, CV_64FC4, 0), short_data},
      {"sizes whose product overflows", cv_mat_graph(big, big, CV_64FC(512), 64), short_data},
      {"negative rows", cv_mat_graph(-2, 3, CV_8UC1, 64), invalid},
      {"negative columns", cv_mat_graph(2, -3, CV_8UC1, 64), invalid},
      {"negative type", cv_mat_graph(1, 1, -1, 64), invalid},
      {"type past the last", cv_mat_graph(1, 1, 4096, 64), invalid},
  };
  for (const auto& c : cases) {
    // outcome gives the "rows x cols" text when the lambda returns, else the thrown kind and
    // message. Comparing only the expected prefix lets the good cases name just the size.
    const std::string got = outcome([&] {
      const auto node = cg::deserialize_graph(c.bytes)->get_node();
      const auto& mat = std::dynamic_pointer_cast<kesto::FromCVMatOp>(node)->cv_mat.value;
      return std::to_string(mat.rows) + "x" + std::to_string(mat.cols);
    });
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << "\n got: " << got;
  }
}

}  // namespace
