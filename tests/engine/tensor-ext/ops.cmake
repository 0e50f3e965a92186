# Added graph operations: enumeration tables, constructors, CPU kernels and back-end hints.
foreach(test op_table op_constructors op_kernels op_kernels_i8s op_hints cpu_snake_beta cpu_frame_attention cpu_fused_row_steps
             cpu_gelu)
  quillmarsh_add_test(NAME tensor_ext_${test}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${test}_test.cpp
    LIBS ggml LABELS tensor-ext)
  target_include_directories(tensor_ext_${test}_test PRIVATE ${PROJECT_SOURCE_DIR})
endforeach()
