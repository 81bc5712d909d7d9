# Install rules and the release packages (cmake --build build --target package):
#   Windows: tapeowl-bluefern22-<version>-win64.zip with the .exe, README.txt and LICENSE.txt
#   Linux:   tapeowl-bluefern22-<version>-linux-<processor>.tar.gz and the Debian package
#            (cmake/packaging-linux.cmake)
# Every file in them carries one fixed time (packaging/cpack-options.cmake.in), so that
# the same sources give the same packages byte for byte.

set(package_name tapeowl-bluefern22)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # One folder for Windows users to unpack and double-click in: text files with CRLF,
  # named so that Explorer opens them in Notepad.
  set(windows_text ${CMAKE_CURRENT_BINARY_DIR}/packaging)
  # README.txt's paragraph on the first start: what Windows says of an unsigned file, or,
  # when the executable is signed (cmake/signing.cmake), who signed it and how to check
  # that. The signer is known only once the signing has read the certificate, so the
  # signed README.txt is written from its template by the signing step.
  get_property(signed_readme GLOBAL PROPERTY TAPEOWL_SIGNED_README)
  if(signed_readme)
    list(GET signed_readme 0 readme_template)
    list(GET signed_readme 1 readme)
    file(READ packaging/readme-first-start-signed.txt TAPEOWL_README_FIRST_START)
  else()
    set(readme_template ${windows_text}/README.txt)
    set(readme ${readme_template})
    file(READ packaging/readme-first-start-unsigned.txt TAPEOWL_README_FIRST_START)
  endif()
  # NEWLINE_STYLE turns the template's own line ends into CRLF, not those of a value put in.
  string(REGEX REPLACE "\n$" "" TAPEOWL_README_FIRST_START "${TAPEOWL_README_FIRST_START}")
  string(REPLACE "\n" "\r\n" TAPEOWL_README_FIRST_START "${TAPEOWL_README_FIRST_START}")
  configure_file(packaging/README-windows.txt ${readme_template} @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${windows_text}/LICENSE.txt COPYONLY)
  file(READ ${windows_text}/LICENSE.txt licence_text)
  string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
  file(WRITE ${windows_text}/LICENSE.txt "${licence_text}")
  install(TARGETS tapeowl-bluefern22 RUNTIME DESTINATION .)
  install(FILES ${readme} ${windows_text}/LICENSE.txt DESTINATION .)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "themed video player in one program, shown in the web browser")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${package_name}-${PROJECT_VERSION}-win64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" system)
  set(CPACK_PACKAGE_FILE_NAME ${package_name}-${PROJECT_VERSION}-${system})
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-linux.cmake)
endif()

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-options.cmake)
configure_file(packaging/cpack-options.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

include(CPack)
