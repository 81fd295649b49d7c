/*
 * Converts the members of nodes to and from their graph message forms: node references by number,
 * colour norms, hashes, inference settings, index lists, memory metadata, memory objects, fetchers
 * and byte vectors. Writing widens enumeration-like integers to 64 bits, and reading takes the low
 * 32 bits back, so each integer comes back as it went. Node references are written as a number
 * plus a set flag and read back through the id map of nodes already built. Memory objects read off
 * the wire pass one shared check of their metadata against their bytes, then either point into the
 * message, take its string, or point at bytes given by the caller.
 */
#include "computation_graph/node_member_wire.h"

#include "ml_core/taken_memory.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "computation_graph/ops/base_op.h"
#include "logsink/logger.h"
#include "ml_core/taken_memory.h"

namespace kesto {

namespace {
using Logging::logger;

// Logs the text at level 4 before throwing it as std::runtime_error, so callers and the log see
// the same message.
[[noreturn]] void refuse(const std::string& text) {
  logger.log(4, "{}", text);
  throw std::runtime_error(text);
}

// Reached for any member kind that neither direction handles, such as an index entry of none of
// the four known kinds.
[[noreturn]] void unknown_member() { refuse("Cannot serialize node member."); }

// Enumerations and unsigned codes travel zero-extended, counts sign-extended.
int64_t unsigned_wide(int value) { return static_cast<int64_t>(static_cast<uint32_t>(value)); }
// Keeps the low 32 bits, the inverse of unsigned_wide: for example, -1 is written as 4294967295
// and read back as -1.
int low32(int64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// A hash is passed in because the message's own may be absent; the caller picks the default or a
// computed one.
RawMemoryMetadata metadata_from_message(const model_graph::RawMemoryMetadata& m, const ml_core::KestoHash& hash) {
  return RawMemoryMetadata(static_cast<ml_core::OrderEnum>(low32(m.order())),
                           static_cast<ml_core::DataTypeEnum>(low32(m.type())),
                           static_cast<ml_core::ColorFormatEnum>(low32(m.color_format())),
                           static_cast<ml_core::ValueRangeEnum>(low32(m.norm())),
                           std::vector<int64_t>(m.memory_sizes().begin(), m.memory_sizes().end()), hash,
                           static_cast<ml_core::DeviceEnum>(low32(m.device())));
}
}  // namespace

// A null node is written with is_set false and no id, so that a reader does not take it for node
// 0.
void to_node_id(const NodePtr& node, model_graph::NodeId* out) {
  if (!node) {
    out->set_is_set(false);
    return;
  }
  out->set_id(node->get_node_number());
  out->set_is_set(true);
}

model_graph::LabNorms to_lab_norms_message(const ml_core::LAB_NORMS& norms) {
  model_graph::LabNorms m;
  m.set_l_norm(norms.l_norm);
  m.set_l_cent(norms.l_cent);
  m.set_ab_norm(norms.ab_norm);
  return m;
}

model_graph::KestoHash to_hash_message(const ml_core::KestoHash& hash) {
  model_graph::KestoHash m;
  // The hash words are reinterpreted as signed 64-bit values; from_hash_message takes them back in
  // the same a, b, c, d order.
  m.set_a(static_cast<int64_t>(hash.h0));
  m.set_b(static_cast<int64_t>(hash.h1));
  m.set_c(static_cast<int64_t>(hash.h2));
  m.set_d(static_cast<int64_t>(hash.h3));
  return m;
}

model_graph::InferenceArgsCollection to_inference_args_message(const ml_core::InferenceArgsCollection& args) {
  model_graph::InferenceArgsCollection m;
  auto* model = m.mutable_inference_args();
  for (auto backend : args.inference_args.backends) model->add_backends(backend);
  model->set_use_half(args.inference_args.use_half);
  model->set_seed(args.inference_args.seed);
  model->set_run_threaded(args.inference_args.run_threaded);
  model->set_plot_inputs(args.inference_args.plot_inputs);
  model->set_gpu_mem_opti(args.inference_args.gpu_mem_opti);
  model->set_empty_cache_after_inference(args.inference_args.empty_cache_after_inference);
  model->set_experimental_torchscript_autocast(args.inference_args.experimental_torchscript_autocast);
  // Mode, jitter interpolation and padding mode are zero-extended; the other integers are written
  // as they stand and read back with low32.
  m.set_mode(unsigned_wide(args.mode));
  // The multisample and sliced parts are written only when present, so their has_ flags tell the
  // reader whether to fill them.
  if (args.multi_args) {
    const auto& in = *args.multi_args;
    auto* out = m.mutable_multi_args();
    out->set_parallel(in.parallel);
    out->set_samples(in.samples);
    out->set_jitter_interpolation(unsigned_wide(in.jitter_interpolation));
    out->set_jitter_keep_size(in.jitter_keep_size);
    out->set_max_extension(in.max_extension);
    out->set_padding_mode(unsigned_wide(in.padding_mode));
    out->set_result_to_input_num(in.result_to_input_num);
    out->set_result_to_input_denum(in.result_to_input_denum);
    out->set_allow_mirroring(in.allow_mirroring);
  }
  if (args.sliced_args) {
    const auto& in = *args.sliced_args;
    auto* out = m.mutable_sliced_args();
    out->set_parallel(in.parallel);
    out->set_slices(in.slices);
    out->set_overlap(in.overlap);
    out->set_result_to_input_num(in.result_to_input_num);
    out->set_result_to_input_denum(in.result_to_input_denum);
  }
  return m;
}

model_graph::KestoIndexVec to_index_vec_message(const std::vector<ml_core::KestoIndex>& indices) {
  model_graph::KestoIndexVec m;
  for (const auto& entry : indices) {
    auto* out = m.add_idxs();
    if (entry.is_integer()) {
      out->set_type(model_graph::INT);
      out->set_integer(entry.get_integer());
    } else if (entry.is_slice()) {
      out->set_type(model_graph::SLICE);
      auto* slice = out->mutable_slice();
      slice->set_start(entry.get_slice().start);
      slice->set_stop(entry.get_slice().stop);
      slice->set_step(entry.get_slice().step);
    } else if (entry.is_node()) {
      out->set_type(model_graph::NODEOP);
      // A node entry is written as a node reference, which a null node leaves unset.
      to_node_id(index_entry_node(entry), out->mutable_node_op_to_eval());
    } else if (entry.is_none()) {
      out->set_type(model_graph::NONE);
    } else {
      unknown_member();
    }
  }
  return m;
}

model_graph::RawMemoryMetadata to_raw_memory_metadata_message(const RawMemoryMetadata& metadata) {
  model_graph::RawMemoryMetadata m;
  m.set_order(unsigned_wide(metadata.get_order()));
  m.set_type(unsigned_wide(metadata.get_type()));
  m.set_color_format(unsigned_wide(metadata.get_color_format()));
  m.set_norm(unsigned_wide(metadata.get_value_range()));
  for (int64_t size : metadata.get_memory_sizes()) m.add_memory_sizes(size);
  *m.mutable_hash() = to_hash_message(metadata.get_hash());
  m.set_device(unsigned_wide(metadata.get_device()));
  return m;
}

model_graph::RawMemoryObject to_raw_memory_object_message(const RawMemoryObject& memory, bool with_data) {
  // Refuses before any field is set, so no partial message leaves for memory off the CPU.
  if (memory.get_device() != ml_core::CPU) refuse("only memory on the CPU can be serialized");
  model_graph::RawMemoryObject m;
  const int64_t bytes = memory.get_memory_size();
  // Without with_data, or with a size of zero, the data field stays unset; the metadata, with its
  // sizes and hash, is written in every case.
  if (with_data && bytes > 0) m.set_data(static_cast<const char*>(memory.get_data_ptr()), static_cast<std::size_t>(bytes));
  *m.mutable_metadata() = to_raw_memory_metadata_message(memory.get_meta_data());
  return m;
}

model_graph::RawMemoryFetcher to_raw_memory_fetcher_message(RawMemoryFetcher& fetcher) {
  model_graph::RawMemoryFetcher m;
  *m.mutable_metadata() = to_raw_memory_metadata_message(*fetcher_metadata(fetcher));
  return m;
}

std::string bytes_to_string(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

NodePtr resolve_node_id(const model_graph::NodeId& id, bool present, const NodeIdMap& ids) {
  // An absent or unset reference is no input; it never stands for node 0.
  if (!present || !id.is_set()) return nullptr;
  // An id with no built node also yields a null node instead of an error, so a reference to an
  // unknown node reads as no input.
  auto found = ids.find(id.id());
  return found == ids.end() ? nullptr : found->second;
}

ml_core::LAB_NORMS from_lab_norms_message(const model_graph::LabNorms& message) {
  ml_core::LAB_NORMS norms;
  norms.l_norm = message.l_norm();
  norms.l_cent = message.l_cent();
  norms.ab_norm = message.ab_norm();
  return norms;
}

ml_core::KestoHash from_hash_message(const model_graph::KestoHash& message) {
  return ml_core::KestoHash(message.a(), message.b(), message.c(), message.d());
}

ml_core::InferenceArgsCollection from_inference_args_message(const model_graph::InferenceArgsCollection& message) {
  ml_core::InferenceArgsCollection args;
  const auto& model = message.inference_args();
  // Each backend number is cast as it stands, without checking it against the known backends.
  for (int backend : model.backends()) args.inference_args.backends.push_back(static_cast<basic_types::Backend>(backend));
  args.inference_args.use_half = low32(model.use_half());
  args.inference_args.seed = low32(model.seed());
  args.inference_args.run_threaded = low32(model.run_threaded());
  args.inference_args.plot_inputs = low32(model.plot_inputs());
  args.inference_args.gpu_mem_opti = low32(model.gpu_mem_opti());
  args.inference_args.empty_cache_after_inference = low32(model.empty_cache_after_inference());
  args.inference_args.experimental_torchscript_autocast = low32(model.experimental_torchscript_autocast());
  args.mode = low32(message.mode());
  if (message.has_multi_args()) {
    const auto& in = message.multi_args();
    ml_core::MultisampleInferenceArgs out;
    out.parallel = low32(in.parallel());
    out.samples = low32(in.samples());
    out.allow_mirroring = low32(in.allow_mirroring());
    out.jitter_interpolation = low32(in.jitter_interpolation());
    out.jitter_keep_size = low32(in.jitter_keep_size());
    out.max_extension = low32(in.max_extension());
    out.padding_mode = low32(in.padding_mode());
    out.result_to_input_num = low32(in.result_to_input_num());
    out.result_to_input_denum = low32(in.result_to_input_denum());
    args.multi_args = out;
  }
  if (message.has_sliced_args()) {
    const auto& in = message.sliced_args();
    ml_core::SlicedInferenceArgs out;
    out.parallel = low32(in.parallel());
    out.slices = low32(in.slices());
    out.overlap = low32(in.overlap());
    out.result_to_input_num = low32(in.result_to_input_num());
    out.result_to_input_denum = low32(in.result_to_input_denum());
    args.sliced_args = out;
  }
  return args;
}

std::vector<ml_core::KestoIndex> from_index_vec_message(const model_graph::KestoIndexVec& message,
                                                        const NodeIdMap& ids) {
  std::vector<ml_core::KestoIndex> indices;
  indices.reserve(static_cast<std::size_t>(message.idxs_size()));
  for (const auto& entry : message.idxs()) {
    switch (entry.type()) {
      case model_graph::NONE:
        indices.emplace_back();
        break;
      case model_graph::INT:
        indices.emplace_back(entry.integer());
        break;
      case model_graph::SLICE: {
        const auto& s = entry.slice();
        indices.emplace_back(ml_core::Slice(s.start(), s.stop(), s.step()));
        break;
      }
      case model_graph::NODEOP:
        // An unresolved reference still makes an entry: a handle holding a null node.
        indices.emplace_back(std::make_shared<ops::BaseOp>(
            resolve_node_id(entry.node_op_to_eval(), entry.has_node_op_to_eval(), ids)));
        break;
      default:
        // An index type outside the four known ones throws instead of being dropped, so the list
        // keeps its length and order.
        unknown_member();
    }
  }
  return indices;
}

namespace {
// The metadata of a memory object read off the wire, checked against the
// bytes that came with it; the hash is computed when none came.
RawMemoryMetadata checked_memory_metadata(const model_graph::RawMemoryObject& message, std::string_view data) {
  const auto& m = message.metadata();
  std::optional<ml_core::KestoHash> hash;
  // The hash counts only when the metadata and its hash were both sent; otherwise it is computed
  // from the bytes below.
  if (message.has_metadata() && m.has_hash()) hash = from_hash_message(m.hash());
  // A default hash stands in until the bytes have been checked, since computing one needs bytes
  // long enough for the sizes.
  RawMemoryMetadata metadata = metadata_from_message(m, hash.value_or(ml_core::KestoHash()));
  if (metadata.get_device() != ml_core::CPU) refuse("raw memory object on the wire is not CPU memory");
  int64_t bytes = 0;
  try {
    // A byte count that cannot be computed from the sizes and element type throws; it is turned
    // into the same logged runtime_error as the other failures.
    bytes = metadata.get_memory_size();
  } catch (const std::exception&) {
    refuse("raw memory object with sizes or element type that give no byte count");
  }
  // Comparing as unsigned also refuses a negative count: -1 becomes 2^64 - 1, larger than any
  // data. Data longer than the count is accepted.
  if (static_cast<uint64_t>(bytes) > data.size()) {
    refuse("raw memory object data is shorter than its sizes and type call for");
  }
  if (!hash) {
    // The same hash the object's own constructor gives bytes without one.
    metadata = RawMemoryObject(const_cast<char*>(data.data()), metadata.get_type(),
                               metadata.get_color_format(), metadata.get_memory_sizes(), metadata.get_order(),
                               metadata.get_value_range(), metadata.get_device(), std::nullopt, false)
                   .get_meta_data();
  }
  return metadata;
}
}  // namespace

std::shared_ptr<RawMemoryObject> from_raw_memory_object_message(const model_graph::RawMemoryObject& message) {
  RawMemoryMetadata metadata = checked_memory_metadata(message, message.data());
  // The object points into the message's own string, so the message must outlive it.
  return std::make_shared<RawMemoryObject>(const_cast<char*>(message.data().data()), std::move(metadata), true);
}

std::shared_ptr<RawMemoryObject> take_raw_memory_object_message(model_graph::RawMemoryObject& message) {
  RawMemoryMetadata metadata = checked_memory_metadata(message, message.data());
  // Moves the message's string into the object, which leaves that string moved-from; the message's
  // bytes are no longer its to use.
  return memoryTakingBytes(std::move(*message.mutable_data()), std::move(metadata));
}

std::shared_ptr<RawMemoryObject> borrow_raw_memory_object_message(const model_graph::RawMemoryObject& message,
                                                                  std::string_view data) {
  RawMemoryMetadata metadata = checked_memory_metadata(message, data);
  // Points at the caller's bytes, which must stay as they are for as long as the object may read
  // them.
  return std::make_shared<RawMemoryObject>(const_cast<char*>(data.data()), std::move(metadata), false);
}

std::shared_ptr<RawMemoryFetcher> from_raw_memory_fetcher_message(const model_graph::RawMemoryFetcher& message) {
  const auto& m = message.metadata();
  // A fetcher's metadata is not checked for device or sizes, since no bytes come with it.
  const ml_core::KestoHash hash = m.has_hash() ? from_hash_message(m.hash()) : ml_core::KestoHash();
  return std::make_shared<DeserializedRawMemoryFetcher>(metadata_from_message(m, hash));
}

std::vector<char> string_to_bytes(const std::string& bytes) { return std::vector<char>(bytes.begin(), bytes.end()); }

void mix_member_into_hash(ml_core::KestoHash& hash, const std::vector<char>& bytes) {
  // Each byte is sign-extended through signed char before mixing: a byte of 255 mixes in as -1.
  for (char byte : bytes) mix_bytes_into_hash(hash, static_cast<int32_t>(static_cast<signed char>(byte)));
}

namespace wire_convert {
model_graph::RawMemoryObject MemoryObject::to_message(const std::shared_ptr<RawMemoryObject>& v) {
  // A null object or fetcher writes an empty message, with no data and no metadata.
  if (!v) return {};
  return to_raw_memory_object_message(*v);
}
model_graph::RawMemoryFetcher MemoryFetcher::to_message(const std::shared_ptr<RawMemoryFetcher>& v) {
  if (!v) return {};
  return to_raw_memory_fetcher_message(*v);
}
}  // namespace wire_convert

}  // namespace kesto
