# Back-end implementation variants: fake registries reach the hooks through the
# library's internal back-end structures.
quillmarsh_add_test(NAME tensor_ext_backend_impl_variants_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_impl_variants_test.cpp
  LIBS ggml LABELS tensor-ext)
target_include_directories(tensor_ext_backend_impl_variants_test PRIVATE "${CMAKE_BINARY_DIR}/_ggml/src/src")
