# Run by cpack between staging the installed files and packing them: gives every staged
# file and folder the time TAPEOWL_PACKAGE_EPOCH, so that the archives do not record
# when the build ran.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
find_program(touch_program touch)
if(NOT touch_program)
  message(WARNING "No touch program: the package records the build's file times")
  return()
endif()
execute_process(
  COMMAND ${touch_program} -h -d @${TAPEOWL_PACKAGE_EPOCH} ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${staged}
  RESULT_VARIABLE touched)
if(NOT touched EQUAL 0)
  message(FATAL_ERROR "Could not set the staged files' times (${touched})")
endif()
