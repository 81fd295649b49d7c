/*
 * Describes the two host-memory node types from their memory object or fetcher before they run, so
 * later nodes can be described, and registers both types. Each one throws std::invalid_argument,
 * after logging, when it was built without its object. The data types declared here must match
 * what the runs produce.
 */
#include "computation_graph/nodes/host_memory_nodes.h"

#include <stdexcept>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "logsink/logger.h"

namespace kesto {

void FromRawMemoryOp::init_element_options() {
  // The description, the hash and the wire form all read the object.
  if (!memory_object.value) {
    Logging::logger.log(Logging::err, "{}", "raw memory node built without a memory object");
    throw std::invalid_argument("raw memory node built without a memory object");
  }
  const RawMemoryObject& memory = *memory_object.value;
  // Sizes and order are read from the metadata, while type, colour format and value range are read
  // from the object itself.
  const RawMemoryMetadata metadata = memory.get_meta_data();
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(metadata.get_memory_sizes(), metadata.get_order(), memory.get_type(),
                        memory.get_color_format(), memory.get_value_range());
}

void FromRawMemoryFetcherOp::init_element_options() {
  Logging::logger.log(Logging::trace, "inconv from raw memory device {}", static_cast<int>(device.value));
  if (!memory_fetcher.value) {
    Logging::logger.log(Logging::err, "{}", "raw memory fetcher node built without a fetcher");
    throw std::invalid_argument("raw memory fetcher node built without a fetcher");
  }
  // The description comes from the fetcher's metadata rather than from a fetch.
  const auto metadata = fetcher_metadata(*memory_fetcher.value);
  // The run hands 16-bit memory on as FLOAT_32.
  const ml_core::DataTypeEnum type = metadata->get_type() == ml_core::SHORT ? ml_core::FLOAT_32 : metadata->get_type();
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(metadata->get_memory_sizes(), metadata->get_order(), type, metadata->get_color_format(),
                        metadata->get_value_range());
}

}  // namespace kesto

// Both types are registered here, after their description code.
KESTO_REGISTER_NODE(FromRawMemoryOp);
KESTO_REGISTER_NODE(FromRawMemoryFetcherOp);
