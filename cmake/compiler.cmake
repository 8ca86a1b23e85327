# Refuses, at configure time, the compilers that cannot build this project correctly.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  message(FATAL_ERROR
    "GCC ${CMAKE_CXX_COMPILER_VERSION} miscompiles C++20 coroutines, which this service is "
    "built on (a braced temporary inside co_await, co_return co_await, co_await in a "
    "condition). Configure with clang-19 instead: install the Debian package clang-19 "
    "(scripts/setup does) and use a preset, `cmake --preset default`, or pass "
    "-DCMAKE_CXX_COMPILER=clang++-19 to a fresh build directory.")
endif()

if(ONDREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    message(FATAL_ERROR
      "ONDREL_FUZZ needs clang 19 or newer with libFuzzer (Debian packages clang-19 and "
      "libclang-rt-19-dev); this build uses ${CMAKE_CXX_COMPILER_ID} "
      "${CMAKE_CXX_COMPILER_VERSION}. Use `cmake --preset fuzz`.")
  endif()
endif()
