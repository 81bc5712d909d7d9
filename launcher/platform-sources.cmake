# The platform layer's sources for the system being built for, one file per concern
# behind platform.h: the launcher's library, the memcheck build (tests/CMakeLists.txt)
# and the Windows probes (tests/windows/CMakeLists.txt) take the same list.
set(platform_dir ${CMAKE_CURRENT_LIST_DIR})
# The advice after a failed bind, which each platform's sockets pick from.
set(platform_sources ${platform_dir}/bind_advice.cpp)
if(WIN32)
  list(APPEND platform_sources
    ${platform_dir}/windows/sockets.cpp
    ${platform_dir}/windows/console.cpp
    ${platform_dir}/windows/entry.cpp
    ${platform_dir}/windows/opener.cpp
    ${platform_dir}/windows/process.cpp
    ${platform_dir}/windows/sandbox.cpp)
else()
  list(APPEND platform_sources
    ${platform_dir}/posix/sockets.cpp
    ${platform_dir}/posix/opener.cpp
    ${platform_dir}/posix/process.cpp)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND platform_sources
      ${platform_dir}/linux/own_file_send.cpp
      ${platform_dir}/linux/sandbox.cpp)
  else()
    list(APPEND platform_sources
      ${platform_dir}/posix/send_from_memory.cpp
      ${platform_dir}/posix/no_sandbox.cpp)
  endif()
endif()
