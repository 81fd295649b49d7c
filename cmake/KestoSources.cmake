# Source split between the two engine builds.
#
# Code and headers under a folder named `full/` (and the worker response logic)
# may use libtorch, OpenCV and ONNX Runtime and go into libengine_full only.
# Code under a folder named `slim/` (and the remote evaluation client) goes
# into libengine_slim only. Everything else is shared and must never include a
# torch, OpenCV or ONNX Runtime header, directly or through another header.
set(KESTO_FULL_ONLY_REGEX "/full/|/source/ipc/worker/|/3rdparty/tokenizer/")
set(KESTO_SLIM_ONLY_REGEX "/slim/|/source/ipc/client/")

# kesto_collect_sources(<out_full> <out_slim> <dir>...)
function(kesto_collect_sources out_full out_slim)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.cc)
    list(APPEND all ${found})
  endforeach()
  set(full ${all})
  set(slim ${all})
  list(FILTER full EXCLUDE REGEX "${KESTO_SLIM_ONLY_REGEX}")
  list(FILTER slim EXCLUDE REGEX "${KESTO_FULL_ONLY_REGEX}")
  set(${out_full} ${full} PARENT_SCOPE)
  set(${out_slim} ${slim} PARENT_SCOPE)
endfunction()
