# `cmake --install <build> --prefix <folder>` lays out what a host ships:
#   <folder>/lib      the deliverables and liblogsink side by side (they find
#                     each other through $ORIGIN), and the package config
#   <folder>/include  the public headers
# A host then uses find_package(kesto CONFIG PATHS <folder>) and links the
# same target names as with add_subdirectory.
include(GNUInstallDirs)

set(kesto_shipped liblogsink libengine_full libengine_slim)
foreach(target libworker_control graph_worker)
  if(TARGET ${target})
    list(APPEND kesto_shipped ${target})
  endif()
endforeach()
install(TARGETS ${kesto_shipped}
  LIBRARY DESTINATION lib
  RUNTIME DESTINATION lib)
# Libraries the deliverables load beside themselves (ONNX Runtime, say).
if(KESTO_SHIPPED_FILES)
  install(FILES ${KESTO_SHIPPED_FILES} DESTINATION lib)
endif()

set(kesto_header_dirs
  ${kesto_SOURCE_DIR}/source/
  ${kesto_SOURCE_DIR}/3rdparty/
  ${kesto_SOURCE_DIR}/platform/include/
  ${kesto_SOURCE_DIR}/platform/logsink/include/
  ${kesto_SOURCE_DIR}/platform/torch/include/
  ${kesto_BINARY_DIR}/generated/)
foreach(dir IN LISTS kesto_header_dirs)
  if(EXISTS ${dir})
    install(DIRECTORY ${dir} DESTINATION include FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
  endif()
endforeach()
install(DIRECTORY ${kesto_SOURCE_DIR}/ipc_engine/ DESTINATION include/ipc_engine FILES_MATCHING PATTERN "*.h")

configure_file(${kesto_SOURCE_DIR}/cmake/kestoConfig.cmake.in ${kesto_BINARY_DIR}/kestoConfig.cmake @ONLY)
install(FILES ${kesto_BINARY_DIR}/kestoConfig.cmake DESTINATION lib/cmake/kesto)
