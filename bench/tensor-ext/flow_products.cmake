# The flow decoders' products and convolutions by shape, as a share of the same run's multiply-add
# peak (of its 8-bit dot peak for the q8_0 products) and against OpenBLAS sgemm (found at run time)
# on the same shapes and threads.
quillmarsh_add_bench(NAME bench_tensor_ext_flow_products
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_products_bench.cpp
  LIBS ggml ${CMAKE_DL_LIBS})
target_include_directories(bench_tensor_ext_flow_products PRIVATE "${PROJECT_SOURCE_DIR}")
