# Cross-compiles the Windows executable (64-bit, console) with Debian's MinGW-w64:
#
#   cmake --toolchain cmake/mingw-w64-x86_64.cmake -S . -B build-windows
#   cmake --build build-windows
#
# The launcher's own CMakeLists links the result statically, so tapeowl-bluefern22.exe
# needs no DLL from the compiler beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++)
# The embedded assets are a .S file: the C driver preprocesses and assembles it.
set(CMAKE_ASM_COMPILER ${mingw_prefix}-gcc)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# The compiler's static libraries carry debugging sections; a release build ships
# without them.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT -s)
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT -s)

# Libraries and headers come from the MinGW-w64 tree only, never from the build machine;
# programs (cmake, node) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
