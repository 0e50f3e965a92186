# CPU kernels of the added operations next to the standard graphs they replace.
quillmarsh_add_bench(NAME bench_tensor_ext_ops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops_bench.cpp
  LIBS ggml)
