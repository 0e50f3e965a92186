# Graph slices and scheduler regions: the tests look at graph identifiers and wrap the CPU
# back end through the library's internal structures.
foreach(test graph_slice sched_regions)
  quillmarsh_add_test(NAME tensor_ext_${test}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${test}_test.cpp
    LIBS ggml LABELS tensor-ext)
  target_include_directories(tensor_ext_${test}_test PRIVATE ${PROJECT_SOURCE_DIR} "${CMAKE_BINARY_DIR}/_ggml/src/src")
endforeach()
