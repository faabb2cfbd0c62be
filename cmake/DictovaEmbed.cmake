# The pages (app/pages) and icons (app/icons) are compiled into the program: every file becomes a
# byte array in a generated source, served at run time without touching the disk.
set(DICTOVA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(dictova_embed target name base_dir)
  set(patterns)
  foreach(ext html js mjs css svg png)
    list(APPEND patterns ${base_dir}/*.${ext})
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${base_dir} ${patterns})
  # Test files and installed packages beside the pages are not part of them.
  list(FILTER files EXCLUDE REGEX "(^|/)(node_modules|tests?)/|\\.test\\.m?js$")
  list(SORT files)
  set(deps)
  foreach(f ${files})
    list(APPEND deps ${base_dir}/${f})
  endforeach()
  string(REPLACE ";" "|" file_arg "${files}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DNAME=${name} -DBASE=${base_dir} "-DFILES=${file_arg}"
            -P ${DICTOVA_EMBED_SCRIPT}
    DEPENDS ${deps} ${DICTOVA_EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
