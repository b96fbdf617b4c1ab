# The Windows release build gives the same bytes wherever and whenever it is built: the source
# and build folders are mapped out of the file names the code and its debug information hold
# (the build folder lies inside the source folder, so it comes last and wins), and the linker
# writes no time stamp.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(-Wl,--no-insert-timestamp)
