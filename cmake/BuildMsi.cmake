# Builds the Windows Installer package with wixl, then completes it with msibuild and pins its
# summary information, so that the same inputs give the same bytes. Run as a script:
#   cmake -DWXS=packaging/ZerloHelperService.wxs -DVERSION=0.1.0 -DMANUFACTURER=...
#         -DSERVICE_EXE=build/windows/ZerloHelperService.exe -DOUTPUT=out.msi -P cmake/BuildMsi.cmake
# Optional: -DWIXL=, -DMSIBUILD=, -DPYTHON= (else found on the PATH and in /usr/bin), -DSQL= (else
# the .sql beside the .wxs). The package's times are SOURCE_DATE_EPOCH from the environment, else
# the time of the source tree's last commit, else 0.
# The target `msi` (cmake/Packaging.cmake) runs it; the installer test runs it again to make
# packages of higher versions.
foreach(var IN ITEMS WXS VERSION MANUFACTURER SERVICE_EXE OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "BuildMsi.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT WIXL)
  find_program(WIXL wixl REQUIRED)
endif()
if(NOT MSIBUILD)
  find_program(MSIBUILD msibuild REQUIRED)
endif()
if(NOT PYTHON)
  # Debian's interpreter, which has python3-olefile (not one a user put first on the PATH).
  find_program(PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
endif()
get_filename_component(wxs_path "${WXS}" ABSOLUTE)
if(NOT SQL)
  string(REGEX REPLACE "\\.wxs$" ".sql" SQL "${wxs_path}")
endif()
get_filename_component(packaging_dir "${wxs_path}" DIRECTORY)

# Windows Installer versions: major.minor.build, at most 255.255.65535.
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "BuildMsi.cmake: '${VERSION}' is not a package version (major.minor.build, at most 255.255.65535)")
endif()

# One ProductCode per version, derived from the UpgradeCode: a package rebuilt from the same
# version is the same product, so Windows Installer refuses to put it beside the installed one.
file(READ "${wxs_path}" wxs)
if(NOT wxs MATCHES "UpgradeCode=\"([0-9a-fA-F-]+)\"")
  message(FATAL_ERROR "BuildMsi.cmake: no UpgradeCode in ${WXS}")
endif()
set(upgrade_code "${CMAKE_MATCH_1}")
string(UUID product_code NAMESPACE "${upgrade_code}" NAME "ZerloHelperService ${VERSION}" TYPE SHA1 UPPER)
# The package code names one package's contents: derived from everything that goes into it.
file(SHA256 "${SERVICE_EXE}" exe_digest)
file(SHA256 "${wxs_path}" wxs_digest)
file(SHA256 "${SQL}" sql_digest)
string(UUID package_code NAMESPACE "${upgrade_code}"
       NAME "package ${VERSION} ${MANUFACTURER} ${exe_digest} ${wxs_digest} ${sql_digest}" TYPE SHA1 UPPER)

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${packaging_dir}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 0)
  endif()
endif()

get_filename_component(output "${OUTPUT}" ABSOLUTE)
file(REMOVE "${output}")
# wixl takes a File's Source relative to its working directory, and stores the file's time in
# the cabinet: a copy of its own, dated at the epoch.
set(stage "${output}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
get_filename_component(exe_name "${SERVICE_EXE}" NAME)
file(COPY_FILE "${SERVICE_EXE}" "${stage}/${exe_name}")
execute_process(COMMAND touch -d "@${epoch}" "${stage}/${exe_name}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "BuildMsi.cmake: could not date ${stage}/${exe_name}")
endif()

function(fail what)
  file(REMOVE "${output}")
  file(REMOVE_RECURSE "${stage}")
  message(FATAL_ERROR "BuildMsi.cmake: ${what}")
endfunction()

execute_process(
  COMMAND "${WIXL}" --arch x64
          -D "Version=${VERSION}" -D "ProductCode=${product_code}" -D "Manufacturer=${MANUFACTURER}"
          -D "ServiceExe=${exe_name}"
          -o "${output}" "${wxs_path}"
  WORKING_DIRECTORY "${stage}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
# wixl reports an unknown attribute or a missing value as a warning and still writes a package
# without it: any diagnostic fails the build.
if(NOT result EQUAL 0 OR NOT err STREQUAL "" OR NOT EXISTS "${output}")
  fail("wixl failed (${result}):\n${out}${err}")
endif()

# What wixl cannot write, then the summary's times and package code.
execute_process(COMMAND "${PYTHON}" "${packaging_dir}/finish_msi.py" "${MSIBUILD}" "${output}" "${SQL}"
                        "${VERSION}.0" "${epoch}" "${package_code}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  fail("finishing the package failed (${result}):\n${out}${err}")
endif()
file(REMOVE_RECURSE "${stage}")
