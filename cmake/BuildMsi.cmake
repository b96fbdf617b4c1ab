# Builds the Windows Installer package with wixl. Run as a script:
#   cmake -DWIXL=/usr/bin/wixl -DWXS=packaging/ZerloHelperService.wxs -DVERSION=0.1.0
#         -DSERVICE_EXE=build/windows/ZerloHelperService.exe -DOUTPUT=out.msi -P cmake/BuildMsi.cmake
# The target `msi` (cmake/Packaging.cmake) runs it; the installer test runs it again to make a
# package of a higher version.
foreach(var IN ITEMS WIXL WXS VERSION SERVICE_EXE OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "BuildMsi.cmake: ${var} is not set")
  endif()
endforeach()

# Windows Installer versions: major.minor.build, at most 255.255.65535.
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "BuildMsi.cmake: '${VERSION}' is not a package version (major.minor.build, at most 255.255.65535)")
endif()

# One ProductCode per version, derived from the UpgradeCode: a package rebuilt from the same
# version is the same product, so Windows Installer refuses to put it beside the installed one.
file(READ "${WXS}" wxs)
if(NOT wxs MATCHES "UpgradeCode=\"([0-9a-fA-F-]+)\"")
  message(FATAL_ERROR "BuildMsi.cmake: no UpgradeCode in ${WXS}")
endif()
string(UUID product_code NAMESPACE "${CMAKE_MATCH_1}" NAME "ZerloHelperService ${VERSION}" TYPE SHA1 UPPER)

# wixl finds a File's Source relative to its working directory.
get_filename_component(exe_dir "${SERVICE_EXE}" DIRECTORY)
get_filename_component(exe_name "${SERVICE_EXE}" NAME)
get_filename_component(output "${OUTPUT}" ABSOLUTE)
get_filename_component(wxs_path "${WXS}" ABSOLUTE)
file(REMOVE "${output}")
execute_process(
  COMMAND "${WIXL}" --arch x64
          -D "Version=${VERSION}" -D "ProductCode=${product_code}" -D "ServiceExe=${exe_name}"
          -o "${output}" "${wxs_path}"
  WORKING_DIRECTORY "${exe_dir}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
# wixl reports an unknown attribute or a missing value as a warning and still writes a package
# without it: any diagnostic fails the build.
if(NOT result EQUAL 0 OR NOT err STREQUAL "" OR NOT EXISTS "${output}")
  file(REMOVE "${output}")
  message(FATAL_ERROR "BuildMsi.cmake: wixl failed (${result}):\n${out}${err}")
endif()
