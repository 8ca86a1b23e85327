# The allocator the service and its benchmarks link. The service allocates in bursts on many
# threads (a second's firings) and frees on others (where each creation ends); docs/benchmarks.md
# ("The allocator") has the measurements this choice rests on.
#   glibc     the C library's malloc
#   mimalloc  Debian's libmimalloc-dev, which replaces malloc and free by linking it
#   jemalloc  Debian's libjemalloc-dev, likewise, with the settings of
#             src/service/jemalloc_settings.cpp
# The sanitizer and fuzzing builds keep glibc's: their runtimes replace malloc themselves.
set(ONDREL_ALLOCATOR "jemalloc" CACHE STRING "malloc for the service: glibc, mimalloc or jemalloc")
set_property(CACHE ONDREL_ALLOCATOR PROPERTY STRINGS glibc mimalloc jemalloc)

set(ondrel_allocator_in_use ${ONDREL_ALLOCATOR})
if(ONDREL_SANITIZE OR ONDREL_TSAN OR ONDREL_FUZZ)
  set(ondrel_allocator_in_use glibc)
endif()

if(ondrel_allocator_in_use STREQUAL "mimalloc")
  find_package(mimalloc 2.0 REQUIRED)
  set(ondrel_allocator_library mimalloc)
elseif(ondrel_allocator_in_use STREQUAL "jemalloc")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  set(ondrel_allocator_library PkgConfig::JEMALLOC)
elseif(NOT ondrel_allocator_in_use STREQUAL "glibc")
  message(FATAL_ERROR "ONDREL_ALLOCATOR is '${ONDREL_ALLOCATOR}'; choose glibc, mimalloc or jemalloc")
endif()

# Links the chosen allocator into an executable. It must come before the C library in the
# link, which a dependency of the executable itself guarantees; --no-as-needed keeps the
# linker from dropping it, as nothing names its symbols but malloc's own.
function(ondrel_use_allocator target)
  if(DEFINED ondrel_allocator_library)
    target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${target} PRIVATE ${ondrel_allocator_library})
  endif()
  if(ondrel_allocator_in_use STREQUAL "jemalloc")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/service/jemalloc_settings.cpp)
  endif()
endfunction()
