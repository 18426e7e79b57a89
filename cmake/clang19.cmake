# Native build with clang 19 (sanitizers and libFuzzer).
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
