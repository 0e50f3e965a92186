# The CPU matrix product's tiled kernels for wide operands and the dot kernels for decode widths.
quillmarsh_add_test(NAME tensor_ext_mul_mat_tiled_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mul_mat_tiled_test.cpp
  LIBS ggml LABELS tensor-ext)
