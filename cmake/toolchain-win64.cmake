# Windows x86_64.
set(VANTREL_WIN_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
