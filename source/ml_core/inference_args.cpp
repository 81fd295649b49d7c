/*
 * Equality and hashing of inference settings. Each record compares field by field. Each record
 * hashes by feeding its int fields as four-byte values into a new KestoHash, in the order the hash
 * functions list them. The collection's hash mixes the model record's hash and then the hashes of
 * the optional records that are present. The fields left out of a record's comparison are also
 * left out of its hash.
 */
#include "ml_core/inference_args.h"

#include <initializer_list>

namespace kesto::ml_core {

namespace {

// Every setting enters as its four bytes, in field order.
void mixInts(std::initializer_list<int32_t> values, KestoHash& hash) {
  // Each value is copied into a local int32 and its bytes are mixed in machine byte order, so the
  // hash depends on the platform's endianness.
  for (int32_t value : values) mixDataIntoHash(&value, sizeof value, hash);
}

}  // namespace

bool ModelInferenceArgs::operator==(const ModelInferenceArgs& other) const {
  // The backend lists compare element by element, so the same backends in another order are not
  // equal.
  return backends == other.backends && use_half == other.use_half && seed == other.seed &&
         run_threaded == other.run_threaded && plot_inputs == other.plot_inputs &&
         gpu_mem_opti == other.gpu_mem_opti &&
         empty_cache_after_inference == other.empty_cache_after_inference;
}

bool MultisampleInferenceArgs::operator==(const MultisampleInferenceArgs& other) const {
  return parallel == other.parallel && samples == other.samples &&
         jitter_interpolation == other.jitter_interpolation &&
         jitter_keep_size == other.jitter_keep_size && max_extension == other.max_extension &&
         padding_mode == other.padding_mode && result_to_input_num == other.result_to_input_num &&
         result_to_input_denum == other.result_to_input_denum;
}

bool SlicedInferenceArgs::operator==(const SlicedInferenceArgs& other) const {
  return parallel == other.parallel && slices == other.slices && overlap == other.overlap &&
         result_to_input_num == other.result_to_input_num &&
         result_to_input_denum == other.result_to_input_denum;
}

bool InferenceArgsCollection::operator==(const InferenceArgsCollection& other) const {
  // Unlike the records' own fields, the mode takes part in the comparison.
  return inference_args == other.inference_args && mode == other.mode &&
         multi_args.value_or(MultisampleInferenceArgs{}) ==
             other.multi_args.value_or(MultisampleInferenceArgs{}) &&
         sliced_args.value_or(SlicedInferenceArgs{}) == other.sliced_args.value_or(SlicedInferenceArgs{});
}

KestoHash hashModelInferenceArgs(const ModelInferenceArgs& args) {
  KestoHash hash;
  // Each backend is mixed as one int32 in list order, so reordering the preferences changes the
  // hash.
  for (basic_types::Backend backend : args.backends) mixInts({static_cast<int32_t>(backend)}, hash);
  mixInts({args.use_half, args.seed, args.run_threaded, args.plot_inputs, args.gpu_mem_opti,
           args.empty_cache_after_inference},
          hash);
  return hash;
}

KestoHash hashMultisampleInferenceArgs(const MultisampleInferenceArgs& args) {
  KestoHash hash;
  // allow_mirroring is left out, just as it is from the comparison.
  mixInts({args.parallel, args.samples, args.jitter_interpolation, args.jitter_keep_size, args.max_extension,
           args.padding_mode, args.result_to_input_num, args.result_to_input_denum},
          hash);
  return hash;
}

KestoHash hashSlicedInferenceArgs(const SlicedInferenceArgs& args) {
  KestoHash hash;
  mixInts({args.parallel, args.slices, args.overlap, args.result_to_input_num, args.result_to_input_denum},
          hash);
  return hash;
}

KestoHash hashInferenceArgs(const InferenceArgsCollection& args) {
  KestoHash hash;
  // The model record's hash always enters first, so the optional records' hashes are mixed on top
  // of it in a fixed order.
  mixHashIntoHash(hashModelInferenceArgs(args.inference_args), hash);
  if (args.multi_args) mixHashIntoHash(hashMultisampleInferenceArgs(*args.multi_args), hash);
  if (args.sliced_args) mixHashIntoHash(hashSlicedInferenceArgs(*args.sliced_args), hash);
  return hash;
}

}  // namespace kesto::ml_core
