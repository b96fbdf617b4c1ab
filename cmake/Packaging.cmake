# The Windows Installer package, ZerloHelperService-<version>.msi in the build directory: target
# `msi`, part of the default build when wixl (Debian package `wixl`) is found.
find_program(ZERLO_WIXL wixl)
if(NOT ZERLO_WIXL)
  message(STATUS "wixl not found: no MSI package (scripts/setup.sh installs it)")
  return()
endif()

set(ZERLO_MSI_WXS ${PROJECT_SOURCE_DIR}/packaging/ZerloHelperService.wxs)
set(ZERLO_MSI ${CMAKE_BINARY_DIR}/ZerloHelperService-${PROJECT_VERSION}.msi)
add_custom_command(OUTPUT ${ZERLO_MSI}
  COMMAND ${CMAKE_COMMAND} -DWIXL=${ZERLO_WIXL} -DWXS=${ZERLO_MSI_WXS} -DVERSION=${PROJECT_VERSION}
          -DSERVICE_EXE=$<TARGET_FILE:ZerloHelperService> -DOUTPUT=${ZERLO_MSI}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake
  DEPENDS ZerloHelperService ${ZERLO_MSI_WXS} ${PROJECT_SOURCE_DIR}/cmake/BuildMsi.cmake
  COMMENT "Packaging ZerloHelperService-${PROJECT_VERSION}.msi"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${ZERLO_MSI})
