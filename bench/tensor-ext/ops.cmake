# CPU kernels of the added operations next to the standard graphs they replace.
quillmarsh_add_bench(NAME bench_tensor_ext_ops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops_bench.cpp
  LIBS ggml)
# The rows of expf, logf, tanhf, erff and their activations against the C library over every
# float (or a stride of them), with the time per value of each.
quillmarsh_add_bench(NAME bench_tensor_ext_libm_lanes_exhaustive
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/libm_lanes_exhaustive.cpp
  LIBS ggml)
target_include_directories(bench_tensor_ext_libm_lanes_exhaustive PRIVATE "${PROJECT_SOURCE_DIR}")
