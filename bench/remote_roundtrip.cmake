# A host on libengine_slim; the worker and libworker_control lie beside it.
add_executable(bench_remote_roundtrip ${CMAKE_CURRENT_SOURCE_DIR}/remote_roundtrip.cpp)
target_link_libraries(bench_remote_roundtrip PRIVATE libengine_slim benchmark::benchmark benchmark::benchmark_main)
add_dependencies(bench_remote_roundtrip graph_worker libworker_control)
