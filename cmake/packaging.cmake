# Install rules and the release packages (cmake --build build --target package):
#   Windows: tapeowl-bluefern22-<version>-win64.zip with the .exe, README.txt and LICENSE.txt
#   Linux:   tapeowl-bluefern22-<version>-linux-<processor>.tar.gz and the Debian package,
#            with bin/tapeowl-bluefern22 and share/doc/tapeowl-bluefern22/LICENSE
# Every file in them carries one fixed time (packaging/cpack-options.cmake.in), so that
# the same sources give the same packages byte for byte.

set(package_name tapeowl-bluefern22)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # One folder for Windows users to unpack and double-click in: text files with CRLF,
  # named so that Explorer opens them in Notepad.
  set(windows_text ${CMAKE_CURRENT_BINARY_DIR}/packaging)
  configure_file(packaging/README-windows.txt ${windows_text}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${windows_text}/LICENSE.txt COPYONLY)
  file(READ ${windows_text}/LICENSE.txt licence_text)
  string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
  file(WRITE ${windows_text}/LICENSE.txt "${licence_text}")
  install(TARGETS tapeowl-bluefern22 RUNTIME DESTINATION .)
  install(FILES ${windows_text}/README.txt ${windows_text}/LICENSE.txt DESTINATION .)
else()
  install(TARGETS tapeowl-bluefern22 RUNTIME DESTINATION bin)
  install(FILES LICENSE DESTINATION share/doc/${package_name})
endif()

# The time every packaged file and folder carries: SOURCE_DATE_EPOCH when the build sets
# it, otherwise 2026-01-01 00:00:00 UTC.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TAPEOWL_PACKAGE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(TAPEOWL_PACKAGE_EPOCH 1767225600)
endif()

set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VENDOR "The tapeowl-bluefern22 authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Bluefern Reels 22 Player: a themed video player page served from one console program")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-options.cmake)
configure_file(packaging/cpack-options.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${package_name}-${PROJECT_VERSION}-win64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" system)
  set(CPACK_PACKAGE_FILE_NAME ${package_name}-${PROJECT_VERSION}-${system})
  set(CPACK_GENERATOR TGZ)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_PACKAGE_NAME ${package_name})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION video)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_VENDOR}")
    # The lines below the summary line, which comes from the summary above.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "The program carries its whole user interface, one HTML page, inside itself, serves\n"
        "it on 127.0.0.1 and opens the default browser on it. Playback uses the browser's\n"
        "codecs.")
    string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
    # Debian's name for the processor built for: CPack would ask dpkg, which names the
    # build machine's.
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    elseif(CMAKE_CROSSCOMPILING)
      message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    # A static executable depends on no other package. Otherwise the C library is the one
    # shared library the executable needs: dpkg-shlibdeps (dpkg-dev) names the version
    # it needs; without it, any libc6.
    find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(TAPEOWL_STATIC_PIE)
      # No Depends field (dpkg-shlibdeps cannot read another processor's executable).
    elseif(DPKG_SHLIBDEPS)
      set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
      set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
    endif()
  endif()
endif()

include(CPack)
