# Cross-compiles the Linux executable for 64-bit ARM with Debian's g++-aarch64-linux-gnu:
#
#   cmake --toolchain cmake/aarch64-linux-gnu.cmake -S . -B build-aarch64
#   cmake --build build-aarch64
#
# It builds what a native Linux build does (launcher/CMakeLists.txt): the static PIE of
# the .tar.gz and the Debian package's build with the shared C library. On an x86-64
# machine qemu-aarch64-static (qemu-user-static) runs the static one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(cross_prefix aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${cross_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${cross_prefix}-g++)
# The embedded assets are a .S file: the C driver preprocesses and assembles it.
set(CMAKE_ASM_COMPILER ${cross_prefix}-gcc)

# Libraries and headers come from the cross tree only, never from the build machine;
# programs (cmake, node) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
