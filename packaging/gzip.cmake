# Compresses a packaged text file as Debian wants it: the most compression, and no name
# or time in the header, so that the same text gives the same bytes.
#
#   cmake -DGZIP=... -DINPUT=... -DOUTPUT=... -P gzip.cmake

execute_process(COMMAND "${GZIP}" -9 -n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}.tmp"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "gzip.cmake: gzip failed on ${INPUT}: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
