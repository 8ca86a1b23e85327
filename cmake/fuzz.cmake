# One libFuzzer target per reader; ctest runs each for a bounded time, and a crash, a leak or
# a sanitizer report fails the run.
get_property(ondrel_fuzzed_modules GLOBAL PROPERTY ONDREL_MODULES)
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
add_custom_target(fuzz_all)
foreach(source IN LISTS fuzz_sources)
  get_filename_component(fuzz_name ${source} NAME_WE)
  add_executable(${fuzz_name} ${source})
  target_link_libraries(${fuzz_name} PRIVATE ${ondrel_fuzzed_modules})
  target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${fuzz_name})
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${fuzz_name})
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/seeds/${fuzz_name})
  file(MAKE_DIRECTORY ${corpus} ${seeds})
  add_test(NAME ${fuzz_name}
    COMMAND ${fuzz_name} -max_total_time=${ONDREL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${corpus} ${seeds})
  set_tests_properties(${fuzz_name} PROPERTIES TIMEOUT 300)
endforeach()
