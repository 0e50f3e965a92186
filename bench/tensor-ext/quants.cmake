# Dot products of the added tensor types next to q8_0, in ns per 256 weights.
quillmarsh_add_bench(NAME bench_tensor_ext_quants
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quants_bench.cpp
  LIBS ggml)
