# The frame attention node at the flow estimator's shape (8 heads of 64, slices of a [q k v]
# product, an F16 mask).
quillmarsh_add_bench(NAME bench_tensor_ext_frame_attention
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_attention_bench.cpp
  LIBS ggml)
target_include_directories(bench_tensor_ext_frame_attention PRIVATE "${PROJECT_SOURCE_DIR}")
