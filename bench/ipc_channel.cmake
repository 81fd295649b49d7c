# The channel bench needs only the worker control library; it is its own worker.
add_executable(bench_ipc_channel ${CMAKE_CURRENT_SOURCE_DIR}/ipc_channel.cpp)
target_link_libraries(bench_ipc_channel PRIVATE libworker_control kesto_ipc_channel benchmark::benchmark)
