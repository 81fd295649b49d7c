# The inference node against the model's own forward call; the model file
# comes from the tests' model writer.
add_executable(bench_inference_node ${CMAKE_CURRENT_SOURCE_DIR}/inference_node.cpp)
target_link_libraries(bench_inference_node PRIVATE libengine_full kesto_platform kesto_model_writer
                      benchmark::benchmark benchmark::benchmark_main)
