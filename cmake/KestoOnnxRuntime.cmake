# ONNX Runtime from the cache folder that scripts/setup_onnxruntime.sh fills:
# headers of 1.21 (the C API is versioned, so they serve the 1.22 library) and
# libonnxruntime.so.1, which is copied beside the deliverables.
set(KESTO_ONNXRUNTIME_CACHE "${kesto_SOURCE_DIR}/.cache/onnxruntime" CACHE PATH
    "Folder that scripts/setup_onnxruntime.sh fills")
set(kesto_ort_include ${KESTO_ONNXRUNTIME_CACHE}/include)
set(kesto_ort_library ${KESTO_ONNXRUNTIME_CACHE}/lib/libonnxruntime.so.1)
foreach(needed IN ITEMS ${kesto_ort_include}/onnxruntime_cxx_api.h ${kesto_ort_library})
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/setup.sh")
  endif()
endforeach()

set(kesto_ort_shipped ${KESTO_OUTPUT_DIR}/libonnxruntime.so.1)
add_custom_command(OUTPUT ${kesto_ort_shipped}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTO_OUTPUT_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kesto_ort_library} ${kesto_ort_shipped}
  DEPENDS ${kesto_ort_library}
  COMMENT "Shipping libonnxruntime.so.1 beside the deliverables")
add_custom_target(kesto_onnxruntime_shipped DEPENDS ${kesto_ort_shipped})

add_library(kesto_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(kesto_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${kesto_ort_shipped}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${kesto_ort_include})
add_dependencies(kesto_onnxruntime kesto_onnxruntime_shipped)
