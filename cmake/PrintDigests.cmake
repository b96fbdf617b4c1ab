# Prints "<sha256>  <file name>" for each of FILES (separated by |) and writes the same lines to
# OUTPUT: cmake -DFILES=a.exe|b.msi -DOUTPUT=SHA256SUMS -P cmake/PrintDigests.cmake
string(REPLACE "|" ";" files "${FILES}")
set(text "")
foreach(file IN LISTS files)
  file(SHA256 "${file}" digest)
  get_filename_component(name "${file}" NAME)
  string(APPEND text "${digest}  ${name}\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
message("SHA-256 of the release files:\n${text}")
