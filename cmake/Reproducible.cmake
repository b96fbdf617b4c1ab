# The Windows release build gives the same bytes wherever and whenever it is built: the source
# and build folders and the MinGW-w64 dependencies' prefix are mapped out of the file names the
# code and its debug information hold (a later map wins where folders nest: the build folder lies
# inside the source folder), and the linker writes no time stamp. System headers keep the path
# they were found by: GCC would otherwise swap in their real path (through any symlink, such as a
# linked .deps) whenever that is shorter, and no map would match it.
add_compile_options(-fno-canonical-system-headers
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${ZERLO_MINGW_PREFIX}=.deps/mingw
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(-Wl,--no-insert-timestamp)
