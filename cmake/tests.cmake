find_package(GTest REQUIRED)
include(GoogleTest)

set(ondrel_tsan_environment "")
if(ONDREL_TSAN)
  set(ondrel_tsan_environment
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()

# A private RabbitMQ node (scripts/broker) for every test that needs one: ctest starts it before
# the first of them and stops it after the last, also when only some tests are selected. Its
# port is chosen only when it starts, so tests are told its folder, ONDREL_TEST_BROKER_DIR:
# `url` there holds the amqp:// URL, `tls_url` the amqps:// one (its certificate authority is
# `tls/ca.pem`), and `rabbitmqctl` runs rabbitmqctl against the node. Any other test (the
# end-to-end tests, say) gets the node with `ondrel_requires_broker(test_name)`.
set(ONDREL_BROKER_DIR ${CMAKE_BINARY_DIR}/broker)
add_test(NAME broker_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/broker start ${ONDREL_BROKER_DIR})
set_tests_properties(broker_start PROPERTIES FIXTURES_SETUP broker TIMEOUT 300)
add_test(NAME broker_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/broker stop ${ONDREL_BROKER_DIR})
set_tests_properties(broker_stop PROPERTIES FIXTURES_CLEANUP broker TIMEOUT 120)

function(ondrel_requires_broker)
  foreach(test ${ARGN})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED broker)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ONDREL_TEST_BROKER_DIR=${ONDREL_BROKER_DIR}")
  endforeach()
endfunction()

# Declares one GoogleTest file, tests/unit/NAME.cpp, linked with the modules it tests and
# nothing else, so a module that forgets a dependency fails to link here.
#   CONCURRENT   the code under test runs on several threads: the ThreadSanitizer build runs it
#   HTTP_SERVER  the test runs real HTTP servers on loopback (cpp-httplib)
#   BROKER       the test talks to the private RabbitMQ node above
function(ondrel_test name)
  cmake_parse_arguments(TEST "CONCURRENT;HTTP_SERVER;BROKER" "" "DEPS" ${ARGN})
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
  set(properties TIMEOUT 300)
  if(ondrel_tsan_environment)
    list(APPEND properties ENVIRONMENT "${ondrel_tsan_environment}")
  endif()
  # gtest_discover_tests passes each property a single value, so the broker's variable goes
  # through a property of its own rather than as a second entry of ENVIRONMENT.
  if(TEST_BROKER)
    list(APPEND properties FIXTURES_REQUIRED broker
      ENVIRONMENT_MODIFICATION "ONDREL_TEST_BROKER_DIR=set:${ONDREL_BROKER_DIR}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
