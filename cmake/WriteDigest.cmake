# Run at build time: writes allowed_digest.h with the configured digest, or with the digest of the
# freshly built sample child when none was configured.
if(DIGEST STREQUAL "")
  file(SHA256 "${SAMPLE}" DIGEST)
endif()
set(text "// Generated at build time; do not edit.\n#pragma once\n\nnamespace zerlo {\n// SHA-256 of the one executable the service will start.\ninline constexpr char ALLOWED_SHA256[] = \"${DIGEST}\";\n}  // namespace zerlo\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
