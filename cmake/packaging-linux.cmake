# The Linux packages, included by packaging.cmake. Their files come in three install
# components:
#   portable  the static executable and the licence: the .tar.gz (and cmake --install)
#   tarball   the README at the top of the .tar.gz's folder: the .tar.gz alone
#   desktop   the manual page, the desktop entry and the icons: both packages
#   debian    the build with the shared C library, copyright and changelog: the .deb
# packaging/cpack-options.cmake.in gives each generator its components.

set(linux_source ${PROJECT_SOURCE_DIR}/packaging/linux)
set(linux_files ${PROJECT_BINARY_DIR}/packaging/linux)
# Who answers for the package: its Maintainer field, the copyright's contact and the
# changelog's signature.
set(TAPEOWL_PACKAGE_CONTACT "${package_name} maintainers <maintainers@${package_name}.invalid>"
    CACHE STRING "The Debian package's maintainer: a name and a mail address")
set(package_contact "${TAPEOWL_PACKAGE_CONTACT}")

# What packing needs beyond CMake, said in one line here rather than by a failing package
# step: gzip, with which Debian compresses manual pages and changelogs (-9n, gzip.cmake),
# and the target's readelf, from which the Debian package's Depends is read
# (packaging/debian-depends.cmake). CPack's Debian generator writes the archive itself
# and, with Depends given, asks neither dpkg-shlibdeps nor file.
find_program(GZIP_EXECUTABLE gzip)
set(missing_tools)
if(NOT GZIP_EXECUTABLE)
  list(APPEND missing_tools gzip)
endif()
if(TARGET tapeowl-bluefern22-deb AND NOT CMAKE_READELF)
  # A cross build's readelf comes with its binutils-<target> (binutils-aarch64-linux-gnu).
  if(CMAKE_CROSSCOMPILING AND cross_prefix)
    list(APPEND missing_tools binutils-${cross_prefix})
  else()
    list(APPEND missing_tools binutils)
  endif()
endif()
if(missing_tools)
  string(REPLACE ";" " " missing_tools "${missing_tools}")
  message(FATAL_ERROR "Linux packages: tools missing; apt-get install ${missing_tools}")
endif()
function(add_gzipped_file input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_EXECUTABLE} -DINPUT=${input} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
    VERBATIM)
endfunction()

configure_file(${linux_source}/${package_name}.1.in ${linux_files}/${package_name}.1 @ONLY)
add_gzipped_file(${linux_files}/${package_name}.1 ${linux_files}/${package_name}.1.gz)
set(packaged_texts ${linux_files}/${package_name}.1.gz)

install(TARGETS tapeowl-bluefern22 RUNTIME DESTINATION bin COMPONENT portable)
install(FILES LICENSE DESTINATION share/doc/${package_name} COMPONENT portable)
# What a user who unpacks the .tar.gz reads first; an installed prefix has no use for it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/README-linux.txt ${linux_files}/README @ONLY)
install(FILES ${linux_files}/README DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)

install(FILES ${linux_files}/${package_name}.1.gz DESTINATION share/man/man1 COMPONENT desktop)
install(FILES ${linux_source}/${package_name}.desktop DESTINATION share/applications
        COMPONENT desktop)
install(FILES ${PROJECT_SOURCE_DIR}/launcher/windows/resources/${package_name}-icon.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME ${package_name}.svg
        COMPONENT desktop)
# The sizes tools/generate/make-icon.mjs draws.
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${linux_source}/icons/${package_name}-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${package_name}.png
          COMPONENT desktop)
endforeach()

# Each generator's components, as CPACK_INSTALL_CMAKE_PROJECTS lists them.
function(install_projects variable)
  set(projects)
  foreach(component ${ARGN})
    list(APPEND projects ${PROJECT_BINARY_DIR} ${PROJECT_NAME} ${component} /)
  endforeach()
  set(${variable} "${projects}" PARENT_SCOPE)
endfunction()

set(CPACK_GENERATOR TGZ)
install_projects(tapeowl_tgz_projects portable desktop tarball)
if(TARGET tapeowl-bluefern22-deb)
  list(APPEND CPACK_GENERATOR DEB)
  install_projects(tapeowl_deb_projects debian desktop)

  # The machine-readable copyright file, from the licence's own text: its copyright
  # line becomes the Copyright field, its permission text the licence paragraph.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE: not the MIT licence text with one copyright line")
  endif()
  set(copyright_holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " licence_text "${licence_text}")
  file(WRITE ${linux_files}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${package_name}\n"
    "Upstream-Contact: ${package_contact}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${copyright_holder}\n"
    "License: Expat\n"
    " ${licence_text}\n")

  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${linux_files}/changelog @ONLY)
  add_gzipped_file(${linux_files}/changelog ${linux_files}/changelog.gz)
  list(APPEND packaged_texts ${linux_files}/changelog.gz)

  # Only the .deb takes these: a plain cmake --install gives the .tar.gz's files.
  install(TARGETS tapeowl-bluefern22-deb RUNTIME DESTINATION bin COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${linux_files}/copyright ${linux_files}/changelog.gz
          DESTINATION share/doc/${package_name} COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_DEBIAN_PACKAGE_NAME ${package_name})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${package_contact}")
  # The lines below the summary line, which is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Bluefern Reels 22 Player is one console program that carries its whole user\n"
      "interface, an HTML page, inside itself. It serves the page on 127.0.0.1 and\n"
      "opens the default browser on it. Playback uses the browser's codecs. Colour\n"
      "themes, photo skins and a decorative equalizer come with it.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  # The package's architecture is the target's, also in a cross build (dpkg, which
  # CPack asks otherwise, names the build machine's).
  set(debian_architectures "x86_64=amd64" "AMD64=amd64" "aarch64=arm64" "arm64=arm64"
                           "i686=i386" "i386=i386" "armv7l=armhf" "ppc64le=ppc64el"
                           "riscv64=riscv64" "s390x=s390x")
  foreach(pair ${debian_architectures})
    if(pair MATCHES "^${CMAKE_SYSTEM_PROCESSOR}=(.*)$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  # The Depends field is read from the built executable when cpack packs it
  # (packaging/debian-depends.cmake, called from cpack-options.cmake.in).
  get_target_property(deb_folder tapeowl-bluefern22-deb RUNTIME_OUTPUT_DIRECTORY)
  get_target_property(deb_name tapeowl-bluefern22-deb OUTPUT_NAME)
  set(deb_executable ${deb_folder}/${deb_name})
endif()

# The packages carry the executables without symbols or debugging information; the
# build folder keeps them as built.
set(CPACK_STRIP_FILES ON)
add_custom_target(packaged-texts ALL DEPENDS ${packaged_texts})
