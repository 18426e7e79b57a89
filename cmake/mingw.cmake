# Cross-build for Windows with Debian's mingw-w64, posix threads. The
# toolchain files set VANTREL_WIN_ARCH (x86_64 or i686) and include this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VANTREL_WIN_ARCH})
set(VANTREL_TRIPLET ${VANTREL_WIN_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTREL_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTREL_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTREL_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test binaries run under Wine, in the prefix that scripts/wine-run keeps.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run --capture)
