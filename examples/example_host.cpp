// Builds small graphs through the public graph-building classes, evaluates
// them in process and prints what comes back.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "computation_graph/full/graph_evaluator.h"
#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "computation_graph/ops/inference_ops.h"
#include "computation_graph/ops/full/cv_mat_ops.h"
#include "computation_graph/ops/host_road_ops.h"
#include "computation_graph/ops/value_ops.h"
#include "ml_core/progress.h"
#include "model_writer.h"
#include "models/kesto_world.h"

namespace {

class PrintingProgress final : public kesto::ml_core::ProgressCallback {
 public:
  bool is_cancelled() override { return false; }
  void on_progress() override { std::printf("  progress: %d of %d nodes\n", processed, total); }
};

}  // namespace

int main() {
  kesto::workload_management::KestoWorld world;
  using kesto::computation_graph::GraphEvaluator;

  // A 2 x 3 image with three 8-bit channels, handed over as a matrix.
  cv::Mat image(2, 3, CV_8UC3);
  for (int i = 0; i < 18; ++i) image.data[i] = static_cast<uchar>(i);
  auto image_node = std::make_shared<kesto::ops::FromCVMatOp>(image);
  std::printf("image node: %d node(s), height %d, width %d\n", image_node->get_n_nodes(), image_node->get_height(),
              image_node->get_width());

  GraphEvaluator to_memory(image_node);
  auto memory = to_memory.evaluateToRawMemory(std::make_shared<PrintingProgress>());
  if (memory.status != 0) {
    std::printf("evaluation failed with status %d\n", memory.status);
    return 1;
  }
  const auto sizes = memory.value->get_memory_sizes();
  std::printf("raw memory: %lld bytes, sizes", static_cast<long long>(memory.value->get_memory_size()));
  for (auto s : sizes) std::printf(" %lld", static_cast<long long>(s));
  std::printf(", hash %s\n  bytes:", memory.value->get_hash().to_hex(8).c_str());
  const auto* bytes = static_cast<const unsigned char*>(memory.value->get_data_ptr());
  for (int64_t i = 0; i < memory.value->get_memory_size(); ++i) std::printf(" %d", bytes[i]);
  std::printf("\n");

  GraphEvaluator to_matrix(std::make_shared<kesto::ops::FromCVMatOp>(image));
  auto matrix = to_matrix.evaluateToCVMat();
  std::printf("image matrix: status %d, %d x %d, %d channel(s)\n", matrix.status, matrix.value.rows,
              matrix.value.cols, matrix.value.channels());

  GraphEvaluator to_text(std::make_shared<kesto::ops::FromTextOp>("a text value"));
  auto text = to_text.evaluateToString();
  std::printf("text: status %d, \"%s\"\n", text.status, text.value.c_str());

  GraphEvaluator to_list(std::make_shared<kesto::ops::FromIntListOp>(std::vector<int64_t>{3, 1, 4, 1, 5}));
  auto list = to_list.evaluateToIntList();
  std::printf("integer list: status %d,", list.status);
  for (auto v : list.value) std::printf(" %lld", static_cast<long long>(v));
  std::printf("\n");

  // Arithmetic on a generated tensor: (ones + 2) * 3, a 1 x 1 x 2 x 2 float block.
  using namespace kesto::ml_core;
  auto ones = std::make_shared<kesto::ops::OnesOp>(std::vector<int64_t>{1, 1, 2, 2}, BCHW, CPU, FLOAT_32,
                                                   ARBITRARY_CHANNELS);
  auto plus_two = std::make_shared<kesto::ops::AddOp>(ones, 2.0);
  auto times_three = std::make_shared<kesto::ops::MulOp>(plus_two, 3.0);
  GraphEvaluator to_numbers(times_three);
  auto numbers = to_numbers.evaluateToRawMemory(std::make_shared<PrintingProgress>());
  std::printf("(ones + 2) * 3: status %d, %d node(s), values", numbers.status, times_three->get_n_nodes());
  if (numbers.status == 0) {
    const auto* values = static_cast<const float*>(numbers.value->get_data_ptr());
    for (int i = 0; i < 4; ++i) std::printf(" %g", values[i]);
  }
  std::printf("\n");
  if (numbers.status != 0) return 1;

  // A model run. A host ships model files beside its binary and hands their
  // bytes to the inference node; here the demo model file (it inverts an
  // image, 1 - x) is written to a temporary folder first.
  const auto model_path = std::filesystem::temp_directory_path() / "kesto-demo-invert.model";
  kesto::test::write_bytes(model_path, kesto::test::demo_model_file());
  const std::vector<char> model_file = kesto::test::read_bytes(model_path);
  std::filesystem::remove(model_path);

  cv::Mat picture(4, 6, CV_32FC3, cv::Scalar(0.2, 0.5, 0.9));
  auto picture_node = std::make_shared<kesto::ops::FromCVMatOp>(picture);
  InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
  auto inverted = std::make_shared<kesto::ops::InferenceOp>(
      model_file, std::vector<std::shared_ptr<kesto::ops::BaseOp>>{picture_node}, args, 0, model_path.parent_path().string());
  std::printf("demo model: %zu byte model file, output sizes", model_file.size());
  for (auto s : inverted->get_sizes()) std::printf(" %lld", static_cast<long long>(s));
  std::printf("\n");
  GraphEvaluator to_inverted(inverted);
  auto result = to_inverted.evaluateToCVMat();
  if (result.status != 0) {
    std::printf("model run failed with status %d\n", result.status);
    return 1;
  }
  const auto before = picture.at<cv::Vec3f>(0, 0);
  const auto after = result.value.at<cv::Vec3f>(0, 0);
  std::printf("demo model on a %d x %d image: first pixel (%g, %g, %g) became (%g, %g, %g)\n", result.value.cols,
              result.value.rows, before[0], before[1], before[2], after[0], after[1], after[2]);
  GraphEvaluator again(inverted);
  auto cached = again.evaluateToCVMat();
  // The call's outputs are in the result cache while the world lives: the
  // second evaluation does not run the model.
  std::printf("evaluated again (from the result cache): status %d, first pixel (%g, %g, %g)\n", cached.status,
              cached.value.at<cv::Vec3f>(0, 0)[0], cached.value.at<cv::Vec3f>(0, 0)[1],
              cached.value.at<cv::Vec3f>(0, 0)[2]);
  if (cached.status != 0) return 1;

  // Host pixels in, host pixels out: a 2 x 2 BGRA 8-bit image the host keeps
  // (borrowed, with the host's own hash) is mirrored left to right in 0..1
  // float and handed back as 8-bit RGB in BCHW order.
  unsigned char pixels[16] = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255};
  auto block = std::make_shared<kesto::RawMemoryObject>(pixels, KESTO_BYTE, BGRA, std::vector<int64_t>{2, 2, 4}, HWC,
                                                        ZERO_TO_255, CPU, KestoHash(1, 2, 3, 4), false);
  auto host_image = std::make_shared<kesto::ops::FromRawMemoryOp>(block);
  auto unit = std::make_shared<kesto::ops::MapToRangeOp>(host_image, ZERO_TO_ONE);
  auto as_bchw = std::make_shared<kesto::ops::EnsureOrderOp>(unit, BCHW);
  auto mirrored = std::make_shared<kesto::ops::FlipOp>(as_bchw, 3);
  auto for_host = std::make_shared<kesto::ops::PrepareForHostCopyOP>(mirrored, KESTO_BYTE, RGB, BCHW, ZERO_TO_255, CPU);
  GraphEvaluator to_host(for_host);
  auto host_copy = to_host.evaluateToRawMemory();
  std::printf("host image mirrored, as RGB planes: status %d,", host_copy.status);
  if (host_copy.status == 0) {
    const auto* planes = static_cast<const unsigned char*>(host_copy.value->get_data_ptr());
    for (int64_t i = 0; i < host_copy.value->get_memory_size(); ++i) std::printf(" %d", planes[i]);
  }
  std::printf("\n");
  return host_copy.status == 0 ? 0 : 1;
}
