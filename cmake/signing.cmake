# Authenticode signing of the Windows executable, off unless a key source is given:
#
#   a key file:  -DTAPEOWL_SIGN_PKCS12=FILE
#   a token:     -DTAPEOWL_SIGN_PKCS11_MODULE=FILE -DTAPEOWL_SIGN_PKCS11_KEY=URI
#                -DTAPEOWL_SIGN_CERTS=FILE
#   and either   -DTAPEOWL_SIGN_TIMESTAMP_URL=URL or -DTAPEOWL_SIGN_NO_TIMESTAMP=ON
#
# with the key file's password or the token's PIN in the environment variable
# TAPEOWL_SIGN_PASSWORD when the executable is built: the signing step reads it there,
# so it is in no command line, in no cache entry and in no log. The executable is signed
# as the last step of its link (packaging/sign-windows-exe.sh), so that the ZIP and its
# checksum carry the signed one. With none of these set nothing here changes the build.
#
# Included by launcher/CMakeLists.txt once the executable's target exists.

set(TAPEOWL_SIGN_PKCS12 "" CACHE FILEPATH
    "Sign the Windows executable with the key and certificate chain in this PKCS#12 file")
set(TAPEOWL_SIGN_PKCS11_MODULE "" CACHE FILEPATH
    "Sign the Windows executable with a key on a token reached through this PKCS#11 module")
set(TAPEOWL_SIGN_PKCS11_KEY "" CACHE STRING "The PKCS#11 URI of the signing key on the token")
set(TAPEOWL_SIGN_CERTS "" CACHE FILEPATH
    "The token's certificate chain (PEM), the signing certificate first")
set(TAPEOWL_SIGN_TIMESTAMP_URL "" CACHE STRING "The RFC 3161 time-stamping address")
option(TAPEOWL_SIGN_NO_TIMESTAMP "Sign without a time stamp" OFF)
set(TAPEOWL_SIGN_URL "" CACHE STRING "The project's address, in the signature's description")
set(TAPEOWL_SIGN_WAIT 60 CACHE STRING
    "Seconds the signing may take, the time-stamping server's answer included")

set(sign_key_source "")
if(TAPEOWL_SIGN_PKCS12 AND TAPEOWL_SIGN_PKCS11_MODULE)
  message(FATAL_ERROR "Signing: give TAPEOWL_SIGN_PKCS12 or TAPEOWL_SIGN_PKCS11_MODULE, not both")
elseif(TAPEOWL_SIGN_PKCS12)
  set(sign_key_source "the key file ${TAPEOWL_SIGN_PKCS12}")
  set(sign_settings pkcs12=${TAPEOWL_SIGN_PKCS12})
elseif(TAPEOWL_SIGN_PKCS11_MODULE)
  if(NOT TAPEOWL_SIGN_PKCS11_KEY OR NOT TAPEOWL_SIGN_CERTS)
    message(FATAL_ERROR "Signing: a token needs TAPEOWL_SIGN_PKCS11_KEY=URI and TAPEOWL_SIGN_CERTS=FILE "
                        "beside TAPEOWL_SIGN_PKCS11_MODULE")
  endif()
  set(sign_key_source "the key ${TAPEOWL_SIGN_PKCS11_KEY}")
  # A PKCS#11 URI separates its attributes with semicolons, which CMake would take for a
  # list's: each stays in the one argument.
  string(REPLACE ";" "$<SEMICOLON>" sign_key "${TAPEOWL_SIGN_PKCS11_KEY}")
  set(sign_settings pkcs11_module=${TAPEOWL_SIGN_PKCS11_MODULE} key=${sign_key} certs=${TAPEOWL_SIGN_CERTS})
elseif(TAPEOWL_SIGN_PKCS11_KEY OR TAPEOWL_SIGN_CERTS OR TAPEOWL_SIGN_TIMESTAMP_URL
       OR TAPEOWL_SIGN_NO_TIMESTAMP)
  message(FATAL_ERROR "Signing: no key given (TAPEOWL_SIGN_PKCS12 or TAPEOWL_SIGN_PKCS11_MODULE)")
endif()

if(sign_key_source)
  if(TAPEOWL_SIGN_TIMESTAMP_URL AND TAPEOWL_SIGN_NO_TIMESTAMP)
    message(FATAL_ERROR "Signing: give TAPEOWL_SIGN_TIMESTAMP_URL or TAPEOWL_SIGN_NO_TIMESTAMP, not both")
  elseif(TAPEOWL_SIGN_TIMESTAMP_URL)
    string(REPLACE ";" "$<SEMICOLON>" sign_timestamp "${TAPEOWL_SIGN_TIMESTAMP_URL}")
    list(APPEND sign_settings timestamp=${sign_timestamp})
    set(sign_time "time-stamped by ${TAPEOWL_SIGN_TIMESTAMP_URL}")
  elseif(TAPEOWL_SIGN_NO_TIMESTAMP)
    list(APPEND sign_settings no_timestamp=1)
    set(sign_time "without a time stamp (TAPEOWL_SIGN_NO_TIMESTAMP): the signature ends with the certificate")
  else()
    message(FATAL_ERROR "Signing: give TAPEOWL_SIGN_TIMESTAMP_URL=URL, so that the signature outlives the "
                        "certificate, or -DTAPEOWL_SIGN_NO_TIMESTAMP=ON to sign without a time stamp")
  endif()
  if(NOT TAPEOWL_SIGN_WAIT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "Signing: TAPEOWL_SIGN_WAIT is a number of seconds, not '${TAPEOWL_SIGN_WAIT}'")
  endif()
  foreach(tool osslsigncode openssl timeout)
    find_program(TAPEOWL_${tool} ${tool})
    if(NOT TAPEOWL_${tool})
      message(FATAL_ERROR "Signing: ${tool} not found (Debian: apt-get install osslsigncode openssl coreutils)")
    endif()
  endforeach()
  string(REPLACE ";" "$<SEMICOLON>" sign_url "${TAPEOWL_SIGN_URL}")
  # The ZIP that cmake/packaging.cmake names: removed with the executable when signing
  # fails, so that no package of an earlier build is taken for this one's.
  set(sign_zip ${PROJECT_BINARY_DIR}/tapeowl-bluefern22-${PROJECT_VERSION}-win64.zip)
  # The ZIP's README.txt names the signer: cmake/packaging.cmake writes its template, with
  # @TAPEOWL_README_SIGNER@ left in, and the signing step fills that in. A changed
  # template links, and so signs, again.
  set(sign_readme_template ${PROJECT_BINARY_DIR}/packaging/README-signed.txt.in)
  set(sign_readme ${PROJECT_BINARY_DIR}/packaging/signed/README.txt)
  set_property(GLOBAL PROPERTY TAPEOWL_SIGNED_README ${sign_readme_template} ${sign_readme})
  set_property(TARGET tapeowl-bluefern22 APPEND PROPERTY LINK_DEPENDS ${sign_readme_template})
  add_custom_command(TARGET tapeowl-bluefern22 POST_BUILD
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/sign-windows-exe.sh $<TARGET_FILE:tapeowl-bluefern22> ${sign_zip}
            osslsigncode=${TAPEOWL_osslsigncode} openssl=${TAPEOWL_openssl} timeout=${TAPEOWL_timeout}
            ${sign_settings} wait=${TAPEOWL_SIGN_WAIT} "name=Bluefern Reels 22 Player" url=${sign_url}
            readme_template=${sign_readme_template} readme=${sign_readme}
    VERBATIM)
  message(STATUS "Signing: the Windows executable with ${sign_key_source}, ${sign_time}")
endif()
