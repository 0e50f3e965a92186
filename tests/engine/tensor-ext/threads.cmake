# The CPU back end's threadpool: results at every thread count, thread reuse, concurrent back ends.
quillmarsh_add_test(NAME tensor_ext_cpu_threadpool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_threadpool_test.cpp
  LIBS ggml LABELS tensor-ext)
