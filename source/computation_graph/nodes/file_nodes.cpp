/*
 * Describes FromSavedFileOp from the tensor file it reads when built, and registers the four file
 * node classes. Sizes, order, type and colour format come from the saved tensor, with an unknown
 * value range; the node then takes saved_hash as its own hash.
 */
#include "computation_graph/nodes/file_nodes.h"

#include <vector>

#include "computation_graph/element_options.h"
#include "computation_graph/node_registry.h"
#include "models/model_files.h"

namespace kesto {

void FromSavedFileOp::init_element_options() {
  // saved_hash goes to the loader along with the file name.
  const basic_types::KestoTensor saved = ml_core::load_tensor_file(file_name.value, saved_hash.value);
  const std::vector<int64_t> sizes(saved.sizes().begin(), saved.sizes().end());
  *element_options.mutable_meta_tensor() =
      *make_meta_tensor(sizes, static_cast<ml_core::OrderEnum>(saved.order()),
                        static_cast<ml_core::DataTypeEnum>(saved.data_type()),
                        static_cast<ml_core::ColorFormatEnum>(saved.color_format()), ml_core::UNKNOWN_VALUE_RANGE);
  // The node's hash comes from the parameter, not from the loaded contents.
  set_hash(saved_hash.value);
}

}  // namespace kesto

KESTO_REGISTER_NODE(FromSavedFileOp);
KESTO_REGISTER_NODE(SaveToFileOp);
KESTO_REGISTER_NODE(SaveLUTCubeOp);
KESTO_REGISTER_NODE(SaveImageOp);
