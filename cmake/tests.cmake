find_package(GTest REQUIRED)
include(GoogleTest)

set(ondrel_tsan_environment "")
if(ONDREL_TSAN)
  set(ondrel_tsan_environment
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()

# Declares one GoogleTest file, tests/unit/NAME.cpp, linked with the modules it tests and
# nothing else, so a module that forgets a dependency fails to link here.
#   CONCURRENT   the code under test runs on several threads: the ThreadSanitizer build runs it
#   HTTP_SERVER  the test runs real HTTP servers on loopback (cpp-httplib)
function(ondrel_test name)
  cmake_parse_arguments(TEST "CONCURRENT;HTTP_SERVER" "" "DEPS" ${ARGN})
  if(ONDREL_TSAN AND NOT TEST_CONCURRENT)
    return()
  endif()
  add_executable(${name} ${name}.cpp)
  # Beside the service, so `build/config_test` runs one file's tests.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TEST_HTTP_SERVER)
    target_link_libraries(${name} PRIVATE ondrel_httplib)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${ondrel_tsan_environment}")
endfunction()
