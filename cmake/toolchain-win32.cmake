# Windows i686 (the helper program and the 32-bit pass-thru library).
set(VANTREL_WIN_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
