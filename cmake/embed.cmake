# Files carried inside a program, byte for byte (the page, and later the
# helper program and the pass-thru libraries).
#
#   vantrel_embed(NAME name FILES a.html b.js ...)
#     A static library vantrel_embed_NAME (alias vantrel::embed_NAME). Its
#     generated header "embed/NAME.h" declares, in namespace
#     vantrel::embed::NAME:
#       struct File { std::string_view name; std::string_view data; };
#       std::span<const File> Files();          // in the order given
#       const File* Find(std::string_view name);  // by file name, or nullptr
#     Files are named by their file name without the folder. Relative paths
#     are taken from the calling folder; a file that changes is embedded
#     again at the next build.
#   vantrel_embed(NAME name FILES built.exe DEPENDS target ...)
#     The same for files that targets of the build make: they are built
#     first.
#
# The same file run with `cmake -P` is the generator.

if(CMAKE_SCRIPT_MODE_FILE)
  # Generator: NAME, HEADER, SOURCE, FILES ("|"-separated absolute paths).
  string(REPLACE "|" ";" files "${FILES}")
  set(hdr "// Generated from cmake/embed.cmake: do not edit.\n#pragma once\n\n#include <span>\n#include <string_view>\n\n")
  string(APPEND hdr "namespace vantrel::embed::${NAME} {\n\nstruct File {\n  std::string_view name;\n  std::string_view data;\n};\n\n")
  string(APPEND hdr "std::span<const File> Files();\nconst File* Find(std::string_view name);\n\n}  // namespace vantrel::embed::${NAME}\n")
  set(src "// Generated from cmake/embed.cmake: do not edit.\n#include \"embed/${NAME}.h\"\n\nnamespace vantrel::embed::${NAME} {\n\nnamespace {\n\n")
  set(table "")
  set(i 0)
  foreach(f IN LISTS files)
    get_filename_component(base "${f}" NAME)
    file(READ "${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    # Every byte as \xHH inside string literals of 16 bytes per line: string
    # literals cost the compiler far less than brace lists for big files.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" esc "${hex}")
    string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 16 line)
    string(REGEX REPLACE "(${line})" "\\1\"\n    \"" esc "${esc}")
    string(APPEND src "// ${base}, ${size} bytes.\nconst char f${i}[] =\n    \"${esc}\";\n\n")
    string(APPEND table "    {\"${base}\", std::string_view(f${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    message(FATAL_ERROR "vantrel_embed: no files for ${NAME}")
  endif()
  string(APPEND src "const File files[] = {\n${table}};\n\n}  // namespace\n\n")
  string(APPEND src "std::span<const File> Files() { return files; }\n\n")
  string(APPEND src "const File* Find(std::string_view name) {\n  for (const File& f : files) {\n    if (f.name == name) return &f;\n  }\n  return nullptr;\n}\n\n")
  string(APPEND src "}  // namespace vantrel::embed::${NAME}\n")
  file(WRITE "${HEADER}.tmp" "${hdr}")
  file(WRITE "${SOURCE}.tmp" "${src}")
  file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
  file(COPY_FILE "${SOURCE}.tmp" "${SOURCE}" ONLY_IF_DIFFERENT)
  file(REMOVE "${HEADER}.tmp" "${SOURCE}.tmp")
  return()
endif()

set(VANTREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(vantrel_embed)
  cmake_parse_arguments(A "" "NAME" "FILES;DEPENDS" ${ARGN})
  if(NOT A_NAME OR NOT A_FILES)
    message(FATAL_ERROR "vantrel_embed: NAME and FILES are needed")
  endif()
  set(files "")
  foreach(f IN LISTS A_FILES)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files "${abs}")
  endforeach()
  list(JOIN files "|" joined)
  set(inc ${CMAKE_BINARY_DIR}/embed_include)
  set(hdr ${inc}/embed/${A_NAME}.h)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/embed_${A_NAME}.cc)
  add_custom_command(
    OUTPUT ${hdr} ${src}
    COMMAND ${CMAKE_COMMAND} -DNAME=${A_NAME} -DHEADER=${hdr} -DSOURCE=${src} "-DFILES=${joined}"
            -P ${VANTREL_EMBED_SCRIPT}
    DEPENDS ${files} ${A_DEPENDS} ${VANTREL_EMBED_SCRIPT}
    COMMENT "Embedding ${A_NAME}"
    VERBATIM)
  add_library(vantrel_embed_${A_NAME} STATIC ${src} ${hdr})
  add_library(vantrel::embed_${A_NAME} ALIAS vantrel_embed_${A_NAME})
  target_include_directories(vantrel_embed_${A_NAME} PUBLIC ${inc})
  set_target_properties(vantrel_embed_${A_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(VANTREL_FUZZ_ONLY)
    set_target_properties(vantrel_embed_${A_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
