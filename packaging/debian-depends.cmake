# The Debian package's Depends field, read from the executable it carries: the C library
# package at the newest glibc symbol version the executable binds to. Symbol versions
# are glibc releases (GLIBC_2.34 is first in 2.34), so "libc6 (>= 2.34)" is what the
# loader will ask of the system. readelf is the target's own, so a cross build's package
# is named as a native one would be; dpkg-shlibdeps could not do that without the
# target's C library in dpkg's database.
#
# The executable may need the C library's files only (libc.so.6 and the loader, which
# the same package holds): a build that linked another shared library would need that
# library's package too, and stops the packing here instead.

function(tapeowl_c_library_depends readelf executable variable)
  execute_process(COMMAND "${readelf}" --dynamic --version-info --wide "${executable}"
                  OUTPUT_VARIABLE elf RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${readelf} could not read ${executable}")
  endif()

  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${elf}")
  foreach(entry ${needed})
    string(REGEX REPLACE ".*\\[(.*)\\]$" "\\1" library "${entry}")
    if(NOT library MATCHES "^(libc\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+)$")
      message(FATAL_ERROR "${executable} needs ${library}: no package is known for it")
    endif()
  endforeach()

  set(newest "")
  string(REGEX MATCHALL "Name: GLIBC_[0-9]+(\\.[0-9]+)+" names "${elf}")
  foreach(name ${names})
    string(REPLACE "Name: GLIBC_" "" release "${name}")
    if(release VERSION_GREATER newest)
      set(newest ${release})
    endif()
  endforeach()
  if(NOT needed OR newest STREQUAL "")
    message(FATAL_ERROR "${executable}: no C library and no glibc symbol version found")
  endif()
  set(${variable} "libc6 (>= ${newest})" PARENT_SCOPE)
endfunction()
