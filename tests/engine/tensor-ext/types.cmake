# Tensor types i8_s, i2_s, tq2_1, q1_0 and nvfp4: conversions, sizes, dot products, the i2_s matrix
# product and GGUF files; the vector q8_0 quantiser against the reference.
foreach(test_name type_table i2s_i8s tq2_1 q1_0_nvfp4 type_dot_products mul_mat_i2s type_gguf q8_0_quantize)
  quillmarsh_add_test(NAME tensor_ext_${test_name}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${test_name}_test.cpp
    LIBS ggml LABELS tensor-ext)
endforeach()
