# Run-time options of the sanitizers, for the builds made with them (asan,
# tsan, fuzz). ctest reads them from this build folder's test files, so they
# hold for `ctest --test-dir build/asan` as much as for scripts/test; a value
# already in the environment wins.
#
#   ASan: stop at the first error, leaks, use after return, the order of
#         static initialisers; UBSan: stop at the first error, with a stack.
#   TSan: stop at the first report, and show both stacks of a lock-order
#         inversion.
#
# No suppressions: none are needed today. One for third-party code would go
# in a file here, with a comment saying why.

set(_flags "${CMAKE_CXX_FLAGS}")
set(_env "")
if(_flags MATCHES "-fsanitize=[^ ]*address")
  list(APPEND _env "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1")
endif()
if(_flags MATCHES "-fsanitize=[^ ]*undefined")
  list(APPEND _env "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()
if(_flags MATCHES "-fsanitize=[^ ]*thread")
  list(APPEND _env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

if(_env)
  # The symbolizer of the compiler's own LLVM: an older one fails on its
  # debug information and the reports lose their file and line.
  get_filename_component(_cc_dir ${CMAKE_CXX_COMPILER} REALPATH)
  get_filename_component(_cc_dir ${_cc_dir} DIRECTORY)
  find_program(VANTREL_SYMBOLIZER NAMES llvm-symbolizer HINTS ${_cc_dir} NO_DEFAULT_PATH)
  set(_text "# Sanitizer options for this build's tests (cmake/sanitizers.cmake).\n")
  foreach(_e IN LISTS _env)
    string(REGEX MATCH "^[A-Z_]+" _name "${_e}")
    string(REGEX REPLACE "^[A-Z_]+=" "" _value "${_e}")
    if(VANTREL_SYMBOLIZER AND NOT _name STREQUAL "UBSAN_OPTIONS")
      string(APPEND _value ":external_symbolizer_path=${VANTREL_SYMBOLIZER}")
    endif()
    string(APPEND _text "if(NOT DEFINED ENV{${_name}})\n  set(ENV{${_name}} \"${_value}\")\nendif()\n")
  endforeach()
  if(VANTREL_SYMBOLIZER)
    string(APPEND _text "if(NOT DEFINED ENV{ASAN_SYMBOLIZER_PATH})\n  set(ENV{ASAN_SYMBOLIZER_PATH} \"${VANTREL_SYMBOLIZER}\")\nendif()\n")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer_env.cmake "${_text}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_BINARY_DIR}/sanitizer_env.cmake)
endif()
