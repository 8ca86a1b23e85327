find_package(GTest REQUIRED)
include(GoogleTest)

# Tests talk HTTP to real servers in the test process. Debian builds cpp-httplib as a shared
# library whose header must be compiled with the same feature switches (TLS, zlib, brotli) as
# the library itself; pkg-config has them.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(ondrel_httplib INTERFACE)
target_link_libraries(ondrel_httplib INTERFACE PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)

# Tests of code that runs on several threads at once; the ThreadSanitizer build runs only these.
set(ONDREL_CONCURRENT_TESTS log_test http_test api_client_test token_refresh_test)

set(unit_test_environment "")
if(ONDREL_TSAN)
  set(unit_test_environment
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()

file(GLOB unit_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/*_test.cpp)
foreach(source IN LISTS unit_test_sources)
  get_filename_component(test_name ${source} NAME_WE)
  if(ONDREL_TSAN AND NOT test_name IN_LIST ONDREL_CONCURRENT_TESTS)
    continue()
  endif()
  add_executable(${test_name} ${source})
  target_include_directories(${test_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${test_name} PRIVATE ondrel_all ondrel_httplib GTest::gtest GTest::gmock
    GTest::gtest_main)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${unit_test_environment}")
endforeach()

if(NOT ONDREL_TSAN)
  # The system interpreter: that is where the Debian packages of pytest and pika live.
  set(ONDREL_PYTHON /usr/bin/python3)
  add_test(NAME e2e
    COMMAND ${ONDREL_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e PROPERTIES TIMEOUT 900
    ENVIRONMENT "ONDREL_BINARY=$<TARGET_FILE:ondrel-core-timer-sensor>")
  add_subdirectory(bench)
  add_subdirectory(tools)
endif()
