# Cross-build for 64-bit Arm Linux with Debian's GCC cross compiler and the arm64 libraries
# installed through multiarch (scripts/install-deps.sh --arm64). Test programs run under
# qemu-user; "-L /" lets it find the arm64 loader and C library where multiarch put them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
include("${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-common.cmake")
