# ALLOWED_SHA256: the one digest the service will launch. Given on the command line it must be
# 64 lowercase hex characters; left empty, the build takes the digest of the sample child it
# builds, so the default build can launch that program and nothing else.
set(ALLOWED_SHA256 "" CACHE STRING "SHA-256 (64 lowercase hex) of the one executable the service may start; empty = the sample child's")
if(NOT ALLOWED_SHA256 STREQUAL "" AND NOT ALLOWED_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "ALLOWED_SHA256 must be 64 lowercase hexadecimal characters (0-9, a-f); got '${ALLOWED_SHA256}'")
endif()
string(LENGTH "${ALLOWED_SHA256}" _zerlo_digest_length)
if(NOT ALLOWED_SHA256 STREQUAL "" AND NOT _zerlo_digest_length EQUAL 64)
  message(FATAL_ERROR "ALLOWED_SHA256 must be exactly 64 lowercase hexadecimal characters; got ${_zerlo_digest_length}")
endif()

set(ZERLO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(ZERLO_DIGEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WriteDigest.cmake)

function(zerlo_allowed_digest_header sample_target)
  set(header ${ZERLO_GENERATED_DIR}/allowed_digest.h)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DOUT=${header} -DDIGEST=${ALLOWED_SHA256}
            -DSAMPLE=$<TARGET_FILE:${sample_target}> -P ${ZERLO_DIGEST_SCRIPT}
    DEPENDS ${sample_target} ${ZERLO_DIGEST_SCRIPT}
    COMMENT "Writing the allowed digest"
    VERBATIM)
  add_custom_target(zerlo_allowed_digest DEPENDS ${header})
endfunction()
