# Loads the engine by path at run time; links neither engine library.
add_executable(bench_engine_load ${CMAKE_CURRENT_SOURCE_DIR}/engine_load.cpp)
target_link_libraries(bench_engine_load PRIVATE benchmark::benchmark ${CMAKE_DL_LIBS})
