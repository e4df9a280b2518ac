# One place for the warnings and sanitizers every project target gets.
function(zjo_target_options target)
  # Clang's -Wconversion includes the signedness changes that GCC's leaves out.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
endfunction()

# The test programs that start threads; the ThreadSanitizer build builds this
# target alone and runs `ctest -L threads`.
if(NOT TARGET zjo_thread_tests)
  add_custom_target(zjo_thread_tests)
endif()

# A GoogleTest executable for one folder of tests:
#   zjo_test(name source... [LABELS label] [RESOURCE_LOCK lock])
# Its tests get one label: `unit` by default, `threads` for the programs that
# start threads. (GoogleTest's discovery flattens a list of labels, so each
# program has one.)
function(zjo_test name)
  cmake_parse_arguments(PARSE_ARGV 1 zt "" "LABELS;RESOURCE_LOCK" "")
  add_executable(${name} ${zt_UNPARSED_ARGUMENTS})
  zjo_target_options(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  if(NOT zt_LABELS)
    set(zt_LABELS unit)
  endif()
  if(zt_LABELS STREQUAL "threads")
    add_dependencies(zjo_thread_tests ${name})
  endif()
  set(properties LABELS ${zt_LABELS})
  if(zt_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${zt_RESOURCE_LOCK})
  endif()
  if(CMAKE_CROSSCOMPILING)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/unbuffered_output.cpp)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
