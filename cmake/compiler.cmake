# Refuses, at configure time, the compilers that cannot build this project correctly, and
# hardens what the optimised builds make.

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

# The hardening Debian builds its packages with (lintian looks for it in the binaries):
# checked variants of the libc calls whose buffer sizes the compiler knows, stack canaries, and
# relocations resolved at the start so that the whole GOT is then read-only. clang already
# makes position-independent executables. Only optimised builds, as _FORTIFY_SOURCE needs the
# optimiser, and none of the sanitized or fuzzing ones, whose interceptors the checked variants
# would bypass. The -U keeps a level from the packager's CXXFLAGS from being a redefinition.
if(NOT ONDREL_SANITIZE AND NOT ONDREL_TSAN AND NOT ONDREL_FUZZ)
  set(ondrel_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options(
    "$<${ondrel_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-fstack-protector-strong>")
  add_link_options("$<${ondrel_optimised}:-Wl,-z,relro,-z,now>")
endif()
