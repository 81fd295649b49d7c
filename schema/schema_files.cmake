# Schema files beyond the basic types, as <root>|<path below root>; the path
# below the root is the name the file is registered under.
list(APPEND KESTO_PROTO_FILES
  "${kesto_SOURCE_DIR}/schema|ai-schemas/model_metadata.proto"
  "${kesto_SOURCE_DIR}|source/computation_graph/schema/graph.proto"
  "${kesto_SOURCE_DIR}|source/computation_graph/schema/full/generated/all_proto.proto"
  "${kesto_SOURCE_DIR}/source/proto|binary_file_header.proto")
