# ONNX models through the engine beside ONNX Runtime's own session call, and
# the multi-sampled pass beside plain passes; model files from the tests'
# writer.
add_executable(bench_onnx_passes ${CMAKE_CURRENT_SOURCE_DIR}/onnx_passes.cpp)
target_link_libraries(bench_onnx_passes PRIVATE libengine_full kesto_platform kesto_model_writer kesto_onnxruntime
                      benchmark::benchmark benchmark::benchmark_main)
