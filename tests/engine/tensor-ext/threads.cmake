# The CPU back end's threadpool: results at every thread count and under competing processes, thread
# reuse, concurrent back ends, freed graphs, aborts.
quillmarsh_add_test(NAME tensor_ext_cpu_threadpool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_threadpool_test.cpp
  LIBS ggml LABELS tensor-ext)
# the busy processes that take cores from it come from the shared test support
target_include_directories(tensor_ext_cpu_threadpool_test PRIVATE ${PROJECT_SOURCE_DIR})
