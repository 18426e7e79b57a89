# Helpers every package uses, so that package CMakeLists.txt files stay a few
# lines each.
#
#   vantrel_library(NAME SOURCES a.cc ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...]
#                   [DEPS lib ...])
#     A static library vantrel_NAME (alias vantrel::NAME); "src" is its
#     include root, so headers are included as "NAME/x.h".
#   vantrel_test(NAME SOURCES ... [DEPS ...] [NO_WINE] [TIMEOUT s] [COST s] [LABELS ...])
#     A GoogleTest binary registered as one ctest test. Cross builds run it
#     under Wine (the crosscompiling emulator) unless NO_WINE. COST (about
#     its seconds under asan) makes a fresh build folder's ctest start the
#     long tests first, so that the last minutes do not leave a job idle.
#   vantrel_program(NAME SOURCES ... [DEPS ...] [OUTPUT_NAME n])
#   vantrel_fuzz(NAME SOURCES ... [DEPS ...] [CORPUS dir] [RUNS n] [FUZZER_ARGS ...])
#     A libFuzzer target with VANTREL_FUZZ; otherwise a replayer of the seed
#     corpus. Either way ctest runs it.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VANTREL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endif()
# Clang checks the locks' annotations (base/thread_annotations.h): a field
# read without its lock, or a function called without the lock it needs, is
# an error.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND VANTREL_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

# Precompiled headers: every test binary reuses one of GoogleTest, GMock and
# the standard headers, and the library files that include Beast or Asio
# share one of those (see vantrel_beast_pch). On by default with clang (the
# asan, tsan and fuzz builds), where they save a fifth of a test file's
# time. With g++ at -O0 (the dev preset turns them on) they save about a
# tenth of a test file's time; with mingw's optimised builds loading a large
# .gch costs about what parsing saves, so there they are off unless asked
# for with -DVANTREL_PCH=ON.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_pch_default ON)
else()
  set(_pch_default OFF)
endif()
option(VANTREL_PCH "Precompiled headers for the tests and the Beast/Asio files" ${_pch_default})
# Fuzz targets replayed over their seeds in the test builds; the asan and
# fuzz presets run them under libFuzzer and ASan instead, and tsan leaves
# them out.
option(VANTREL_FUZZ_REPLAY "Build the fuzz targets as seed replayers in test builds" ON)

# ccache takes files built with a precompiled header only when told to
# overlook the header's macros and time stamps.
if(VANTREL_PCH)
  foreach(_lang C CXX)
    if(CMAKE_${_lang}_COMPILER_LAUNCHER MATCHES "ccache$")
      set(CMAKE_${_lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${_lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  # ccache's preprocessor mode needs g++ to name the header in its output.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

if(WIN32)
  # No DLL beside the programs: the C++ runtime and winpthread go inside.
  add_link_options(-static)
endif()

function(_vantrel_common target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC vantrel_thirdparty Threads::Threads)
endfunction()

function(vantrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(WIN32)
    list(APPEND srcs ${A_WINDOWS_SOURCES})
  else()
    list(APPEND srcs ${A_POSIX_SOURCES})
  endif()
  add_library(vantrel_${name} STATIC ${srcs})
  add_library(vantrel::${name} ALIAS vantrel_${name})
  _vantrel_common(vantrel_${name})
  if(A_DEPS)
    target_link_libraries(vantrel_${name} PUBLIC ${A_DEPS})
  endif()
  set_target_properties(vantrel_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set_property(GLOBAL APPEND PROPERTY VANTREL_LIBRARIES vantrel_${name})
  if(VANTREL_FUZZ_ONLY)
    # Built only when a fuzz target links it.
    set_target_properties(vantrel_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

function(vantrel_test name)
  if(NOT VANTREL_TESTS OR VANTREL_FUZZ_ONLY)
    return()
  endif()
  cmake_parse_arguments(A "NO_WINE" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(A_NO_WINE AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _vantrel_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(VANTREL_PCH)
    _vantrel_test_pch()
    target_precompile_headers(${name} REUSE_FROM vantrel_test_pch)
  endif()
  _vantrel_test_opt(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "unit;${A_LABELS}"
    ENVIRONMENT "VANTREL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
endfunction()

function(vantrel_program name)
  if(VANTREL_FUZZ_ONLY)
    return()
  endif()
  cmake_parse_arguments(A "WIN_GUI" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vantrel_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(WIN32 AND A_WIN_GUI)
    target_link_options(${name} PRIVATE -mwindows)
  endif()
endfunction()

function(vantrel_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;RUNS" "SOURCES;DEPS;FUZZER_ARGS" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(NOT VANTREL_FUZZ AND (NOT VANTREL_TESTS OR NOT VANTREL_FUZZ_REPLAY))
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _vantrel_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(NOT A_RUNS)
    set(A_RUNS $ENV{VANTREL_FUZZ_RUNS})
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  if(VANTREL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # Fresh inputs go to a scratch folder; the committed seeds stay as they are.
    set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
    list(JOIN A_FUZZER_ARGS " " _extra)
    add_test(NAME ${name}
      COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -runs=\${VANTREL_FUZZ_RUNS:-${A_RUNS}} -max_len=65536 -timeout=10 ${_extra} '${work}' '${A_CORPUS}'")
    # Most targets take 10 to 50 s under asan: ahead of the unit tests.
    set_tests_properties(${name} PROPERTIES TIMEOUT 3600 LABELS "fuzz" COST 30)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "fuzz-replay")
  endif()
endfunction()

# In the Windows (release) builds the test files' own code is built with -O1:
# the libraries under test keep the release flags, and a test file builds in
# about a third of the time.
# In the native g++ debug build, full debug information is about a third of
# a test file's build time: the test files' own code gets line tables and
# function names (-g1, enough for a backtrace with lines). The dev preset
# gives its libraries -g1 too (-DCMAKE_CXX_FLAGS_DEBUG=-g at configure time
# for a debugger session that needs local variables); a build by hand with
# the Debug type keeps -g for them.
function(_vantrel_test_opt target)
  if(CMAKE_CROSSCOMPILING AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -O1)
  elseif(NOT CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -g1)
  endif()
  # Only libFuzzer reads the coverage counters: the test files' own code goes
  # without them (a sixth of its build in the asan build); the libraries keep
  # them for the fuzz targets.
  if(VANTREL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "fuzzer-no-link")
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# A clang precompiled header keeps the time stamps of its headers unless told
# not to, and ccache then misses every file built with it in a fresh build
# folder.
function(_vantrel_pch_owner target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# The one precompiled header of the test binaries, built by an object
# library with the test binaries' flags (REUSE_FROM needs the same ones).
function(_vantrel_test_pch)
  if(TARGET vantrel_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/pch/test_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled header's own file; nothing else.\n")
  endif()
  add_library(vantrel_test_pch OBJECT ${src})
  _vantrel_common(vantrel_test_pch)
  _vantrel_test_opt(vantrel_test_pch)
  _vantrel_pch_owner(vantrel_test_pch)
  target_link_libraries(vantrel_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(vantrel_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <functional> <future> <map> <memory> <mutex> <optional> <span> <string>
    <string_view> <thread> <vector> <nlohmann/json.hpp>)
endfunction()

# Beast and Asio cost several seconds of parsing in each file that includes
# them. Natively, the library files that do (found by their includes) share
# one precompiled header of them; the other files of those libraries build
# without it, so that a portable file never sees the OS headers Asio brings.
# Called once by the top CMakeLists.txt after every package is added.
function(vantrel_beast_pch)
  if(WIN32 OR (NOT VANTREL_PCH AND NOT VANTREL_FUZZ_ONLY))
    return()
  endif()
  get_property(libs GLOBAL PROPERTY VANTREL_LIBRARIES)
  set(owner "")
  foreach(lib IN LISTS libs)
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(srcs ${lib} SOURCES)
    set(heavy "")
    set(light "")
    set(heaviest "")
    foreach(src IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
      if(NOT path MATCHES "\\.cc$" OR NOT EXISTS ${path})
        continue()
      endif()
      file(STRINGS ${path} hits REGEX "^#include <boost/(asio|beast)")
      if(hits)
        list(APPEND heavy ${path})
      else()
        list(APPEND light ${path})
      endif()
      file(STRINGS ${path} hits REGEX "^#include <boost/(asio/ssl|beast/ssl|beast/websocket)")
      if(hits)
        list(APPEND heaviest ${path})
      endif()
    endforeach()
    if(NOT heavy)
      continue()
    endif()
    if(VANTREL_FUZZ_ONLY)
      # The fuzz build's longest files by far (minutes each at -O1) are those
      # with Beast's WebSocket or TLS streams: the clients, which no fuzz
      # target drives. Unoptimised they build in a third of the time. No
      # precompiled header in this build: one made at -O1 would not fit them.
      if(heaviest)
        set_source_files_properties(${heaviest} TARGET_DIRECTORY ${lib}
          PROPERTIES COMPILE_OPTIONS -O0)
      endif()
      continue()
    endif()
    if(NOT VANTREL_PCH)
      continue()
    endif()
    if(light)
      set_source_files_properties(${light} TARGET_DIRECTORY ${lib}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    if(NOT owner)
      set(owner ${lib})
      _vantrel_pch_owner(${lib})
      target_precompile_headers(${lib} PRIVATE
        <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
        <boost/beast/ssl.hpp> <boost/beast/websocket.hpp> <boost/beast/websocket/ssl.hpp>)
    else()
      target_precompile_headers(${lib} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()

# Files carried inside programs.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
