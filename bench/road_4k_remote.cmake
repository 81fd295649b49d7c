# A host on libengine_slim; the worker and libworker_control lie beside it.
add_executable(bench_road_4k_remote ${CMAKE_CURRENT_SOURCE_DIR}/road_4k_remote.cpp)
target_include_directories(bench_road_4k_remote PRIVATE ${kesto_SOURCE_DIR}/tests/support)
target_link_libraries(bench_road_4k_remote PRIVATE libengine_slim benchmark::benchmark benchmark::benchmark_main)
add_dependencies(bench_road_4k_remote graph_worker libworker_control)
