// Graphs evaluated both in process (libengine_full) and through the worker
// (libengine_slim): the in-process results are written to files at build
// time, and the remote tests compare their results with them byte for byte.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "computation_graph/ops/arithmetic_ops.h"
#include "computation_graph/ops/creation_ops.h"
#include "mixed_node_graph.h"
#include "ml_core/raw_memory.h"
#if __has_include("computation_graph/ops/inference_ops.h")
#include <iterator>

#include "computation_graph/ops/inference_ops.h"
#define KESTO_REMOTE_INFERENCE 1
#endif
#if __has_include("computation_graph/ops/host_road_ops.h")
#include "computation_graph/ops/host_road_ops.h"
#define KESTO_REMOTE_HOST_MEMORY 1
#endif

namespace kesto::testing {

struct RemoteGraph {
  std::string name;
  std::function<std::shared_ptr<ops::BaseOp>()> build;
};

#ifdef KESTO_REMOTE_HOST_MEMORY
// A host's deferred image: seeded 8-bit BGRA pixels in HWC order, delivered
// when the evaluation asks. Tests change `status` and `deliver` to make it
// fail, and read `fetches`.
class TestFetcher final : public RawMemoryFetcher {
 public:
  TestFetcher(int64_t height, int64_t width, uint8_t seed, ml_core::DataTypeEnum type = ml_core::KESTO_BYTE)
      : bytes_(static_cast<std::size_t>(height * width * 4 * (type == ml_core::SHORT ? 2 : 1))) {
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 37 + seed);
    memory_ = std::make_shared<RawMemoryObject>(bytes_.data(), type, ml_core::BGRA,
                                                std::vector<int64_t>{height, width, 4}, ml_core::HWC,
                                                ml_core::ZERO_TO_255, ml_core::CPU, std::nullopt, false);
  }
  std::pair<int, std::shared_ptr<RawMemoryObject>> fetch() override {
    ++fetches;
    if (throws) throw std::runtime_error("the host could not read its image");
    return {status, deliver ? memory_ : nullptr};
  }
  std::shared_ptr<RawMemoryMetadata> get_metadata() override {
    if (forgets_metadata) return nullptr;
    return std::make_shared<RawMemoryMetadata>(memory_->get_meta_data());
  }
  std::string to_string() override { return "test fetcher"; }
  bool query_flag() override { return false; }
  int query_number() override { return 0; }

  int status = 0;
  bool deliver = true;
  bool throws = false;
  // Answers no metadata (a host fetcher that lost its image).
  bool forgets_metadata = false;
  int fetches = 0;

 private:
  std::vector<uint8_t> bytes_;
  std::shared_ptr<RawMemoryObject> memory_;
};

// Host pixels to float, three arithmetic nodes, back to 8-bit for the host.
inline std::shared_ptr<ops::BaseOp> host_road(std::shared_ptr<ops::BaseOp> source) {
  namespace ml = ml_core;
  std::shared_ptr<ops::BaseOp> x = std::make_shared<ops::MapToRangeOp>(source, ml::ZERO_TO_ONE);
  x = std::make_shared<ops::MulOp>(x, 0.9);
  x = std::make_shared<ops::AddOp>(x, 0.05);
  x = std::make_shared<ops::ClampOp>(x, 0.0, 1.0);
  return std::make_shared<ops::PrepareForHostCopyOP>(x, ml::KESTO_BYTE, ml::BGRA, ml::HWC, ml::ZERO_TO_255, ml::CPU);
}

inline std::shared_ptr<ops::BaseOp> fetched_image(int64_t height, int64_t width, uint8_t seed,
                                                  std::shared_ptr<TestFetcher>* fetcher = nullptr) {
  auto made = std::make_shared<TestFetcher>(height, width, seed);
  if (fetcher) *fetcher = made;
  return std::make_shared<ops::FromRawMemoryFetcherOp>(made, ml_core::CPU);
}

// Two fetched images combined: the worker asks for each in turn.
inline std::shared_ptr<ops::BaseOp> two_fetched_images(std::shared_ptr<TestFetcher>* first = nullptr,
                                                       std::shared_ptr<TestFetcher>* second = nullptr) {
  return std::make_shared<ops::MaxInTensorsOp>(host_road(fetched_image(9, 7, 3, first)),
                                               host_road(fetched_image(9, 7, 91, second)));
}
#endif

#ifdef KESTO_REMOTE_INFERENCE
// File name of the model the build writes beside the in-process results.
inline constexpr const char* kRemoteModelFile = "remote.model";

// A model whose output is declared as prompt-tokenizer ids to turn into text
// (it always gives the ids of kRemoteTextPrompt), and a model that takes a
// text and gives back the ids the prompt tokenizer makes of it.
inline constexpr const char* kRemoteTextModelFile = "text.model";
inline constexpr const char* kRemoteEchoModelFile = "echo.model";
inline constexpr const char* kRemoteTextPrompt = "Grüße aus dem Worker";

inline std::vector<char> read_model_file(const std::string& folder, const char* name) {
  std::ifstream in(folder + "/" + name, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::shared_ptr<ops::BaseOp> seeded_image() {
  return std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 3, 12, 10}, ml_core::BCHW, ml_core::CPU,
                                       ml_core::FLOAT_32, ml_core::RGB, 21);
}

inline std::shared_ptr<ops::BaseOp> infer_on_cpu(const std::string& folder, const char* model_file,
                                                 std::shared_ptr<ops::BaseOp> input) {
  ml_core::InferenceArgsCollection args;
  args.inference_args.backends = {basic_types::TORCHSCRIPT_CPU_FP32};
  return std::make_shared<ops::InferenceOp>(read_model_file(folder, model_file),
                                            std::vector<std::shared_ptr<ops::BaseOp>>{std::move(input)}, args, 0,
                                            folder);
}

// A seeded image through the model in `folder`.
inline std::shared_ptr<ops::BaseOp> inference_graph(const std::string& folder) {
  return infer_on_cpu(folder, kRemoteModelFile, seeded_image());
}

// The text model's output: a string.
inline std::shared_ptr<ops::BaseOp> text_graph(const std::string& folder) {
  return infer_on_cpu(folder, kRemoteTextModelFile, seeded_image());
}

// That string handed on to the echo model: its ids, a tensor a host can be
// sent.
inline std::shared_ptr<ops::BaseOp> text_ids_graph(const std::string& folder) {
  return infer_on_cpu(folder, kRemoteEchoModelFile, text_graph(folder));
}
#endif

inline std::vector<RemoteGraph> remote_graphs() {
  namespace ml = ml_core;
  using ops::BaseOp;
  return {
      {"value", [] { return std::make_shared<ops::FromNumberOp>(1.5, ml::CPU); }},
      {"ones", [] {
         return std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 3, 8, 8}, ml::BCHW, ml::CPU, ml::FLOAT_32,
                                              ml::RGB);
       }},
      {"arange", [] { return std::make_shared<ops::ArangeOp>(-4, 60, ml::CPU, ml::INT_64); }},
      {"checkerboard", [] { return std::make_shared<ops::CheckerboardOp>(48, 24, ml::CPU, ml::FLOAT_32); }},
      {"rand", [] {
         return std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 4, 33, 21}, ml::BCHW, ml::CPU, ml::FLOAT_32,
                                              ml::ARGB, 7);
       }},
      {"arithmetic", [] {
         std::shared_ptr<BaseOp> x = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 3, 16, 12}, ml::BCHW,
                                                                   ml::CPU, ml::FLOAT_32, ml::RGB, 11);
         x = std::make_shared<ops::AddOp>(x, 2.0);
         x = std::make_shared<ops::MulOp>(x, std::make_shared<ops::SinOp>(x));
         x = std::make_shared<ops::DivOp>(x, 3.0);
         x = std::make_shared<ops::PowOp>(std::make_shared<ops::AbsOp>(x), 1.7);
         x = std::make_shared<ops::ClampOp>(x, 0.1, 0.9);
         return std::make_shared<ops::SubOp>(x, std::make_shared<ops::OneMinusOp>(x));
       }},
      {"mixed", [] { return mixed_node_graph(); }},
      // Far deeper than a plug-in thread's stack would allow for recursion.
      {"deep_chain", [] {
         std::shared_ptr<BaseOp> x = std::make_shared<ops::RandOp>(std::vector<int64_t>{1, 3, 4, 5}, ml::BCHW,
                                                                   ml::CPU, ml::FLOAT_32, ml::RGB, 5);
         for (int i = 0; i < 25000; ++i) x = std::make_shared<ops::AddOp>(x, i % 2 == 0 ? 0.5 : -0.25);
         return x;
       }},
#ifdef KESTO_REMOTE_HOST_MEMORY
      {"host_memory_object", [] {
         TestFetcher pixels(5, 6, 17);
         return host_road(std::make_shared<ops::FromRawMemoryOp>(
             std::make_shared<RawMemoryObject>(pixels.fetch().second->get_data_ptr(), ml_core::KESTO_BYTE,
                                               ml_core::BGRA, std::vector<int64_t>{5, 6, 4}, ml_core::HWC,
                                               ml_core::ZERO_TO_255, ml_core::CPU, std::nullopt, true)));
       }},
      {"host_memory_fetcher", [] { return host_road(fetched_image(11, 13, 5)); }},
      {"fetcher_root", [] { return fetched_image(4, 3, 77); }},
      // 16-bit host memory goes on as float on both roads (values above 32767 included).
      {"fetcher_16bit", [] {
         auto fetcher = std::make_shared<TestFetcher>(6, 5, 201, ml_core::SHORT);
         return std::make_shared<ops::AddOp>(std::make_shared<ops::FromRawMemoryFetcherOp>(fetcher, ml_core::CPU),
                                             0.5);
       }},
      {"two_fetchers", [] { return two_fetched_images(); }},
      // A block read where it lies in the buffer is the reply itself.
      {"block_root", [] {
         TestFetcher pixels(6, 7, 29);
         return std::make_shared<ops::FromRawMemoryOp>(std::make_shared<RawMemoryObject>(
             pixels.fetch().second->get_data_ptr(), ml_core::KESTO_BYTE, ml_core::BGRA,
             std::vector<int64_t>{6, 7, 4}, ml_core::HWC, ml_core::ZERO_TO_255, ml_core::CPU, std::nullopt, true));
       }},
      // A block beside a fetcher: the fetched memory, larger than the graph,
      // is written into the buffer the graph came in before the block is
      // read, so the block must have been copied out of it.
      {"block_and_fetcher", [] {
         TestFetcher pixels(7, 9, 57);
         auto block = std::make_shared<ops::FromRawMemoryOp>(std::make_shared<RawMemoryObject>(
             pixels.fetch().second->get_data_ptr(), ml_core::KESTO_BYTE, ml_core::BGRA,
             std::vector<int64_t>{7, 9, 4}, ml_core::HWC, ml_core::ZERO_TO_255, ml_core::CPU, std::nullopt, true));
         auto fetched = std::make_shared<ops::SumOp>(fetched_image(64, 64, 200), std::vector<int64_t>{0, 1, 2}, false);
         return std::make_shared<ops::AddOp>(block, fetched);
       }},
      // The first block is still read after the second is sent into the
      // buffer where it lay.
      {"fetched_pair", [] {
         return std::make_shared<ops::AddOp>(fetched_image(7, 9, 13), fetched_image(7, 9, 171));
       }},
#endif
  };
}

// A chain of `length` additions on a large image: long enough to cancel or
// interrupt mid-graph.
inline std::shared_ptr<ops::BaseOp> slow_graph(int length) {
  namespace ml = ml_core;
  std::shared_ptr<ops::BaseOp> x = std::make_shared<ops::OnesOp>(std::vector<int64_t>{1, 3, 1536, 1536}, ml::BCHW,
                                                                 ml::CPU, ml::FLOAT_32, ml::RGB);
  for (int i = 0; i < length; ++i) x = std::make_shared<ops::AddOp>(x, 1.0);
  return x;
}

// An evaluation result as a file: a text header line and the bytes.
struct StoredResult {
  ml_core::KestoHash hash;
  int type = 0;
  int order = 0;
  int color_format = 0;
  int value_range = 0;
  std::vector<int64_t> sizes;
  std::string bytes;
};

inline void write_stored_result(const std::string& path, const RawMemoryObject& memory) {
  std::ofstream out(path, std::ios::binary);
  const auto h = memory.get_hash();
  out << h.h0 << ' ' << h.h1 << ' ' << h.h2 << ' ' << h.h3 << ' ' << memory.get_type() << ' ' << memory.get_order()
      << ' ' << memory.get_color_format() << ' ' << memory.get_value_range() << ' ' << memory.get_memory_sizes().size();
  for (const auto s : memory.get_memory_sizes()) out << ' ' << s;
  out << '\n';
  out.write(static_cast<const char*>(memory.get_data_ptr()), memory.get_memory_size());
}

inline bool read_stored_result(const std::string& path, StoredResult* result) {
  std::ifstream in(path, std::ios::binary);
  std::string header;
  if (!std::getline(in, header)) return false;
  std::istringstream fields(header);
  std::size_t rank = 0;
  fields >> result->hash.h0 >> result->hash.h1 >> result->hash.h2 >> result->hash.h3 >> result->type >>
      result->order >> result->color_format >> result->value_range >> rank;
  result->sizes.resize(rank);
  for (auto& s : result->sizes) fields >> s;
  std::ostringstream rest;
  rest << in.rdbuf();
  result->bytes = rest.str();
  return static_cast<bool>(fields);
}

}  // namespace kesto::testing
