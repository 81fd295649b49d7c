/*
 * Builds the image-file source handle, moving the path into the node factory.
 */
#include "computation_graph/ops/full/image_file_ops.h"

#include "computation_graph/nodes/full/from_image_file_op.h"

namespace kesto::ops {

FromImageFileOp::FromImageFileOp(std::string path) { node = ::kesto::FromImageFileOp::make<0>(std::move(path)); }

}  // namespace kesto::ops
