# The relative-position attention node next to the materialised graph it replaces (both score
# matrices whole), at the flow encoder's width and its lengths.
quillmarsh_add_bench(NAME bench_tensor_ext_relative_attention
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relative_attention_bench.cpp
  LIBS ggml)
target_include_directories(bench_tensor_ext_relative_attention PRIVATE "${PROJECT_SOURCE_DIR}")
