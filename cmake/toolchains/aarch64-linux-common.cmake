# What both aarch64 cross toolchains share: libraries and packages from the multiarch folders
# only, programs from the build machine, and qemu-user to run what was built.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
find_program(QUILLMARSH_QEMU_AARCH64 qemu-aarch64)
if(QUILLMARSH_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUILLMARSH_QEMU_AARCH64};-L;/")
endif()
