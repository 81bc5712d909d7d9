# Writes the header that names the sources' commit to the Windows version resource
# (launcher/windows/resources/tapeowl-bluefern22.rc.in, its SourceRevision string):
#
#   cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE [-DREVISION=TEXT] [-DGIT=FILE] -P source-revision.cmake
#
# Run at every build (launcher/CMakeLists.txt), so that a new commit or an edit since the
# configure shows. The revision is, in this order:
#   - REVISION when it is not empty (TAPEOWL_SOURCE_REVISION: for sources without git,
#     such as an unpacked archive of a known commit);
#   - the commit checked out in DIR, when DIR is the top of a git checkout, its 40 hex
#     digits, followed by "-modified" when a file git tracks differs from that commit;
#   - otherwise "unknown".
# FILE is written only when its text changes, so that an unchanged revision compiles
# nothing again and two builds of one commit stay byte for byte the same.

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "source-revision.cmake: give -DSOURCE_DIR=DIR and -DOUTPUT=FILE")
endif()
if(NOT GIT)
  set(GIT git)
endif()

set(revision "${REVISION}")
if(revision STREQUAL "")
  set(revision unknown)
  # A folder inside someone else's checkout (sources unpacked into a repository) is not
  # that checkout's commit: the top of the checkout must be DIR itself.
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
                  RESULT_VARIABLE status OUTPUT_VARIABLE found ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" found "${found}")
    list(LENGTH found count)
    if(count EQUAL 2)
      list(GET found 0 top)
      list(GET found 1 commit)
      get_filename_component(top "${top}" REALPATH)
      get_filename_component(source "${SOURCE_DIR}" REALPATH)
      if(top STREQUAL source AND commit MATCHES "^[0-9a-f]+$")
        set(revision ${commit})
        # Without optional locks: a build never writes the checkout's index.
        execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
                                --untracked-files=no
                        RESULT_VARIABLE status OUTPUT_VARIABLE changes ERROR_QUIET)
        if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
          set(revision ${commit}-modified)
        endif()
      endif()
    endif()
  endif()
endif()

# The text goes into a string of the resource script: printable ASCII only, no quote and
# no backslash.
if(NOT revision MATCHES "^[A-Za-z0-9._+-]+$")
  message(FATAL_ERROR "source-revision.cmake: '${revision}' is not a revision (letters, digits, . _ + -)")
endif()
set(text "// Written by cmake/source-revision.cmake at build time.\n#define TAPEOWL_SOURCE_REVISION \"${revision}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
else()
  set(previous "")
endif()
if(NOT previous STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
