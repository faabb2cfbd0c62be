# cmake -DOUTPUT=… -DNAME=… -DBASE=… -DFILES=a|b|c -P embed_files.cmake
# Writes a C++ source that defines dictova::shell::<NAME>_files() over the files' bytes.
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(entries "")
set(i 0)
foreach(f ${files})
  file(READ ${BASE}/${f} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps an empty file's array legal; it is not part of the size.
  string(APPEND arrays "const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND entries "        {\"${f}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from ${BASE}; do not edit.
#include \"shell/embedded.hpp\"

namespace dictova::shell {
namespace {
${arrays}}  // namespace

const std::vector<File>& ${NAME}_files() {
    static const std::vector<File> files = {
${entries}    };
    return files;
}

}  // namespace dictova::shell
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
