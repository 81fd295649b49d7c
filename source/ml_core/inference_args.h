// The settings of one model call as an InferenceOp node holds them. Nodes
// compare and hash them as a whole; fields that only steer how a run is
// carried out (autocast, mirroring, the mode) stay out of the hash.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ml_core/kesto_hash.h"

namespace kesto::ml_core {

struct ModelInferenceArgs {
  // Acceptable backends in the caller's order of preference.
  std::vector<basic_types::Backend> backends;
  int use_half = 1;
  int seed = 0;
  int run_threaded = 0;
  int plot_inputs = 0;
  int gpu_mem_opti = 0;
  int empty_cache_after_inference = 0;
  int experimental_torchscript_autocast = 0;

  // experimental_torchscript_autocast is not compared.
  bool operator==(const ModelInferenceArgs& other) const;
};

struct MultisampleInferenceArgs {
  int parallel = 1;
  int samples = 1;
  int allow_mirroring = 0;
  int jitter_interpolation = 2;
  int jitter_keep_size = 0;
  int max_extension = 32;
  int padding_mode = 1;
  int result_to_input_num = 1;
  int result_to_input_denum = 1;

  // allow_mirroring is not compared.
  bool operator==(const MultisampleInferenceArgs& other) const;
};

struct SlicedInferenceArgs {
  int parallel = 1;
  int slices = 1;
  int overlap = 32;
  int result_to_input_num = 1;
  int result_to_input_denum = 1;

  bool operator==(const SlicedInferenceArgs& other) const;
};

struct InferenceArgsCollection {
  ModelInferenceArgs inference_args;
  int mode = 0;  // 0 plain, 1 multi-sample, 2 sliced
  std::optional<MultisampleInferenceArgs> multi_args;
  std::optional<SlicedInferenceArgs> sliced_args;

  // An absent optional record compares like a default-constructed one.
  bool operator==(const InferenceArgsCollection& other) const;
};

KestoHash hashModelInferenceArgs(const ModelInferenceArgs& args);
KestoHash hashMultisampleInferenceArgs(const MultisampleInferenceArgs& args);
KestoHash hashSlicedInferenceArgs(const SlicedInferenceArgs& args);
// Model arguments, then the optional records that are present; the mode
// does not enter.
KestoHash hashInferenceArgs(const InferenceArgsCollection& args);

}  // namespace kesto::ml_core
