# Dot products of the added tensor types next to q8_0, in ns per 256 weights.
quillmarsh_add_bench(NAME bench_tensor_ext_quants
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quants_bench.cpp
  LIBS ggml)
# q8_0 products of one or two columns at decode shapes, as a share of the same run's read bandwidth.
quillmarsh_add_bench(NAME bench_tensor_ext_q8_0_matvec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/q8_0_matvec_bench.cpp
  LIBS ggml)
target_include_directories(bench_tensor_ext_q8_0_matvec PRIVATE "${PROJECT_SOURCE_DIR}")
# The tiled q8_0 product's phases thread by thread (packing, its barrier, chunks, the last chunk's
# wait) on the DiT's shapes, and ways of handing out its chunks.
quillmarsh_add_bench(NAME bench_tensor_ext_q8_0_tiled_phases
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/q8_0_tiled_phases_bench.cpp
  LIBS ggml)
target_include_directories(bench_tensor_ext_q8_0_tiled_phases PRIVATE "${PROJECT_SOURCE_DIR}")
