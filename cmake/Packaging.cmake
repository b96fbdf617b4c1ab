# The Windows Installer package, ZerloHelperService-<version>.msi in the build directory: target
# `msi`, part of the default build when wixl and msibuild (Debian packages `wixl`, `msitools`) are
# found. Then the build prints the SHA-256 of the executable and the package (target `digests`,
# also written to SHA256SUMS in the build directory).
find_program(ZERLO_WIXL wixl)
find_program(ZERLO_MSIBUILD msibuild)
# Debian's interpreter, which has python3-olefile (not one a user put first on the PATH).
find_program(ZERLO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZERLO_WIXL OR NOT ZERLO_MSIBUILD OR NOT ZERLO_PYTHON3)
  message(STATUS "wixl, msibuild or /usr/bin/python3 not found: no MSI package (scripts/setup.sh installs them)")
  return()
endif()

set(ZERLO_MSI_WXS ${PROJECT_SOURCE_DIR}/packaging/ZerloHelperService.wxs)
set(ZERLO_MSI_INPUTS ${ZERLO_MSI_WXS} ${PROJECT_SOURCE_DIR}/packaging/ZerloHelperService.sql
    ${PROJECT_SOURCE_DIR}/packaging/finish_msi.py ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake)
set(ZERLO_MSI ${CMAKE_BINARY_DIR}/ZerloHelperService-${PROJECT_VERSION}.msi)
# Made on every build (a few seconds): the package's times come from the last commit, which no
# file dependency tracks, and an incremental build must give the bytes a clean one gives.
add_custom_target(msi ALL
  COMMAND ${CMAKE_COMMAND} -DWIXL=${ZERLO_WIXL} -DMSIBUILD=${ZERLO_MSIBUILD} -DPYTHON=${ZERLO_PYTHON3}
          -DWXS=${ZERLO_MSI_WXS} -DVERSION=${PROJECT_VERSION} -DMANUFACTURER=${ZERLO_COMPANY}
          -DSERVICE_EXE=$<TARGET_FILE:ZerloHelperService> -DOUTPUT=${ZERLO_MSI}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake
  BYPRODUCTS ${ZERLO_MSI}
  DEPENDS ${ZERLO_MSI_INPUTS}
  COMMENT "Packaging ZerloHelperService-${PROJECT_VERSION}.msi"
  VERBATIM)
add_dependencies(msi ZerloHelperService)

# Runs on every build, after the package: the digests to compare with another build's.
add_custom_target(digests ALL
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_BINARY_DIR}/SHA256SUMS
          -DFILES=$<TARGET_FILE:ZerloHelperService>|${ZERLO_MSI}
          -P ${PROJECT_SOURCE_DIR}/cmake/PrintDigests.cmake
  VERBATIM)
add_dependencies(digests msi)
