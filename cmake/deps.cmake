# Every dependency is a Debian package. Header-only libraries (Boost, fmt,
# nlohmann-json) reach the mingw compilers through a folder of symlinks of
# their own: pointing mingw at /usr/include would let glibc's headers shadow
# mingw's.

set(VANTREL_HEADERS_DIR ${CMAKE_BINARY_DIR}/third_party_include)
file(MAKE_DIRECTORY ${VANTREL_HEADERS_DIR})
foreach(_h boost fmt nlohmann)
  if(EXISTS /usr/include/${_h} AND NOT EXISTS ${VANTREL_HEADERS_DIR}/${_h})
    file(CREATE_LINK /usr/include/${_h} ${VANTREL_HEADERS_DIR}/${_h} SYMBOLIC)
  endif()
endforeach()

add_library(vantrel_thirdparty INTERFACE)
target_include_directories(vantrel_thirdparty SYSTEM INTERFACE ${VANTREL_HEADERS_DIR})
# fmt in header-only mode; Boost without its compiled parts.
target_compile_definitions(vantrel_thirdparty INTERFACE FMT_HEADER_ONLY=1 BOOST_ALL_NO_LIB=1
  BOOST_ASIO_NO_DEPRECATED=1)
if(WIN32)
  target_compile_definitions(vantrel_thirdparty INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
    WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
endif()

# libgcrypt (and libgpg-error), static on Windows.
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
if(WIN32)
  find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPGERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
else()
  find_library(GCRYPT_LIBRARY NAMES gcrypt REQUIRED)
  find_library(GPGERROR_LIBRARY NAMES gpg-error REQUIRED)
endif()
add_library(vantrel_gcrypt INTERFACE)
target_link_libraries(vantrel_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPGERROR_LIBRARY})
if(NOT GCRYPT_INCLUDE_DIR STREQUAL "/usr/include")
  target_include_directories(vantrel_gcrypt SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
endif()
if(WIN32)
  target_link_libraries(vantrel_gcrypt INTERFACE ws2_32)
endif()

# zlib.
find_path(ZLIB_INCLUDE_DIR_V zlib.h)
if(WIN32)
  find_library(ZLIB_LIBRARY_V NAMES libz.a z)
else()
  find_library(ZLIB_LIBRARY_V NAMES z)
endif()
add_library(vantrel_zlib INTERFACE)
if(ZLIB_LIBRARY_V)
  target_link_libraries(vantrel_zlib INTERFACE ${ZLIB_LIBRARY_V})
  if(NOT ZLIB_INCLUDE_DIR_V STREQUAL "/usr/include")
    target_include_directories(vantrel_zlib SYSTEM INTERFACE ${ZLIB_INCLUDE_DIR_V})
  endif()
endif()

find_package(Threads REQUIRED)

# OpenSSL: Linux only (Windows uses WinHTTP). The fuzz build needs it too:
# the link packages that fuzz targets use reach the WebSocket client.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
endif()

# GoogleTest: Debian's build natively; for mingw, built from its sources.
if(VANTREL_TESTS AND NOT VANTREL_FUZZ_ONLY)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

if(VANTREL_BENCH AND NOT CMAKE_CROSSCOMPILING AND NOT VANTREL_FUZZ_ONLY)
  find_package(benchmark QUIET)
endif()

# Where the Windows builds find the native programs (relay, dev portal) that
# some of their tests talk to; empty skips those tests.
set(VANTREL_NATIVE_BIN_DIR "" CACHE PATH "Native bin folder for the servers Windows tests use")
