# Cross-build for 64-bit Arm Linux with clang (the desktop's own compiler family), using the GCC
# cross toolchain's C++ library and start files and the arm64 libraries installed through
# multiarch (scripts/install-deps.sh --arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
find_program(QUILLMARSH_CROSS_CLANG NAMES clang-14 clang REQUIRED)
find_program(QUILLMARSH_CROSS_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER "${QUILLMARSH_CROSS_CLANG}")
set(CMAKE_CXX_COMPILER "${QUILLMARSH_CROSS_CLANGXX}")
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-common.cmake")
