# zerlo_split_debug(target): after each link, the target's debug information moves to
# <file>.debug beside it (not packaged) and the file keeps only a link to it (name and CRC), which
# debuggers follow. The shipped file has neither debug sections nor a symbol table. objcopy
# stamps the PE files it writes with SOURCE_DATE_EPOCH, else the current time: 0 here, as the
# linker leaves it (see Reproducible.cmake).
function(zerlo_split_debug target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "zerlo_split_debug: no objcopy for this toolchain")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Moving the debug information of ${target} to $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
