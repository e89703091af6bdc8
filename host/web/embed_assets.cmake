# Writes OUTPUT, a C++ source defining one byte array per file of FILES under the names of
# NAMES (same order), so the program carries the site's assets without reading files.
# Run as: cmake -DOUTPUT=... -DFILES="a;b" -DNAMES="kA;kB" -P embed_assets.cmake
set(text "// Generated from host/web/assets; do not edit.\n#include <cstddef>\n\nnamespace host::assets::embedded {\n")
foreach(file name IN ZIP_LISTS FILES NAMES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Sixteen bytes a line.
  string(REPEAT "[0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "extern const unsigned char ${name}[] = {\n${bytes}};\n")
  string(APPEND text "extern const std::size_t ${name}Size = ${size};\n\n")
endforeach()
string(APPEND text "}  // namespace host::assets::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
