# The instructions the engine is built for (QUILLMARSH_CPU_TARGET):
#   native    this machine's (the default when not cross-compiling);
#   avx2      x86-64-v3 (AVX2, FMA, F16C, no AVX-512), so that the kernels' AVX2 paths, which a
#             newer machine's native build leaves out, are built and tested there too;
#   arm64     the desktop product's CPUs: armv8.2-a with the dot-product and half-precision
#             arithmetic extensions, which every Apple silicon core has (the default when
#             cross-compiling for aarch64);
#   portable  the architecture's baseline with no extension (x86-64 without AVX; plain
#             armv8-a), where every kernel takes its portable form.
# The choice is made once here: ggml's feature switches follow it, and on arm64 the engine's own
# sources are built for the same instructions as the library's kernels.
set(quillmarsh_cpu_default native)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(quillmarsh_cpu_default arm64)
endif()
set(QUILLMARSH_CPU_TARGET "${quillmarsh_cpu_default}" CACHE STRING
  "CPU instructions of the engine: native, avx2, arm64 or portable")
set_property(CACHE QUILLMARSH_CPU_TARGET PROPERTY STRINGS native avx2 arm64 portable)

set(quillmarsh_x86_features SSE42 AVX AVX2 BMI2 FMA F16C AVX_VNNI AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16)
set(quillmarsh_is_arm OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(quillmarsh_is_arm ON)
endif()

if(QUILLMARSH_CPU_TARGET STREQUAL "native")
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "QUILLMARSH_CPU_TARGET=native needs the build machine to be the target: "
      "cross-compiling, pick arm64, avx2 or portable")
  endif()
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
elseif(QUILLMARSH_CPU_TARGET STREQUAL "avx2")
  if(quillmarsh_is_arm)
    message(FATAL_ERROR "QUILLMARSH_CPU_TARGET=avx2 is an x86-64 target; this build is for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  foreach(feature IN LISTS quillmarsh_x86_features)
    set(GGML_${feature} OFF CACHE BOOL "" FORCE)
  endforeach()
  foreach(feature SSE42 AVX AVX2 BMI2 FMA F16C)
    set(GGML_${feature} ON CACHE BOOL "" FORCE)
  endforeach()
elseif(QUILLMARSH_CPU_TARGET STREQUAL "arm64")
  if(NOT quillmarsh_is_arm)
    message(FATAL_ERROR "QUILLMARSH_CPU_TARGET=arm64 needs an aarch64 compiler "
      "(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake)")
  endif()
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_CPU_ARM_ARCH "armv8.2-a+dotprod+fp16" CACHE STRING "" FORCE)
  add_compile_options(-march=armv8.2-a+dotprod+fp16)
elseif(QUILLMARSH_CPU_TARGET STREQUAL "portable")
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  if(quillmarsh_is_arm)
    set(GGML_CPU_ARM_ARCH "armv8-a" CACHE STRING "" FORCE)
  else()
    foreach(feature IN LISTS quillmarsh_x86_features)
      set(GGML_${feature} OFF CACHE BOOL "" FORCE)
    endforeach()
  endif()
else()
  message(FATAL_ERROR "QUILLMARSH_CPU_TARGET must be native, avx2, arm64 or portable, not '${QUILLMARSH_CPU_TARGET}'")
endif()
