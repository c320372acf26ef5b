# Tests that need the fixed ports 8723-8725 run through tests/netns-run, each
# in a private network namespace with only loopback up, so they never meet a
# daemon running on this machine nor another suite. Where no namespace can be
# made (not root) the wrapper exits with STASH_NETNS_SKIP, a CTest skip.
# For a test of your own:
#   add_test(NAME x COMMAND ${STASH_NETNS_RUN} prog args...)
#   set_tests_properties(x PROPERTIES SKIP_RETURN_CODE ${STASH_NETNS_SKIP})
# or the NETNS flag of stash_test, stash_library (TEST_NETNS) and
# stash_node_test.
set(STASH_NETNS_RUN ${PROJECT_SOURCE_DIR}/tests/netns-run)
set(STASH_NETNS_SKIP 77)
find_program(NODE_EXECUTABLE node)

# stash_library(NAME DIR [DEPS targets...] [TEST_DEPS targets...] [TEST_LOCK resource]
#               [TEST_NETNS])
# A static library of every .cpp in DIR but the tests (*_test.cpp) and
# programs (*_main.cpp), with a gtest binary NAME_test of the tests if any.
function(stash_library name)
  cmake_parse_arguments(A "TEST_NETNS" "TEST_LOCK" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main|_fuzz)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_definitions(${name} ${scope} STASHD_PLATFORM="${STASHD_PLATFORM}"
    STASHD_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} ${scope} ${A_DEPS})
  if(tests)
    set(netns)
    if(A_TEST_NETNS)
      set(netns NETNS)
    endif()
    stash_test(${name}_test SOURCES ${tests} DEPS ${name} ${A_TEST_DEPS} LOCK ${A_TEST_LOCK}
      ${netns} UNIT)
  endif()
endfunction()

# stash_test(NAME SOURCES... DEPS targets... [LOCK resource] [TIMEOUT s] [NETNS] [UNIT])
# One gtest binary; each test case becomes a CTest test. NETNS: each case
# runs in a private network namespace of its own (see STASH_NETNS_RUN).
# UNIT: a unit test beside the code (label "unit", part of unit-tests).
function(stash_test name)
  cmake_parse_arguments(A "NETNS;UNIT" "TIMEOUT" "SOURCES;DEPS;LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} stash_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE STASHD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    STASHD_BUILD_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  if(A_UNIT)
    list(APPEND props LABELS unit)
    add_dependencies(unit-tests ${name})
  endif()
  if(A_NETNS)
    # GoogleTest discovery runs the cases through the target's emulator.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${STASH_NETNS_RUN})
    list(APPEND props SKIP_RETURN_CODE ${STASH_NETNS_SKIP})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# stash_node_test(NAME FILE [ENVIRONMENT vars...] [LOCK resource] [TIMEOUT s] [NETNS])
# A `node --test` file (relative to the current source folder) as one CTest
# test, left out when node is missing; NETNS runs it in a private network
# namespace (see STASH_NETNS_RUN).
function(stash_node_test name file)
  cmake_parse_arguments(A "NETNS" "TIMEOUT;LOCK" "ENVIRONMENT" ${ARGN})
  if(NOT NODE_EXECUTABLE)
    return()
  endif()
  get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(cmd ${NODE_EXECUTABLE} --test ${file})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_NETNS)
    set(cmd ${STASH_NETNS_RUN} ${cmd})
    list(APPEND props SKIP_RETURN_CODE ${STASH_NETNS_SKIP})
  endif()
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES ${props})
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()
