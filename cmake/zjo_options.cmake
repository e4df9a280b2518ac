# One place for the warnings and sanitizers every project target gets.
function(zjo_target_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wno-sign-conversion)
endfunction()

# A GoogleTest executable for one folder of tests.
function(zjo_test name)
  add_executable(${name} ${ARGN})
  zjo_target_options(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/unbuffered_output.cpp)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
