# Helpers shared by every test folder of the project.
#
#   orbel_add_gtest(NAME <target> SOURCES <files...>
#                   [LIBS <targets...>] [LABELS <labels...>] [ENV <VAR=value...>]
#                   [TIMEOUT <seconds>] [SEQUENTIAL] [NO_LEAK_CHECK])
#
# Builds one GoogleTest executable and registers each of its tests with CTest.
# SEQUENTIAL: no test of the executable runs two threads (interleavings are
# driven by hand); the ThreadSanitizer build, which finds only races, leaves
# it out, and the AddressSanitizer build runs it.
# NO_LEAK_CHECK: the tests leave memory allocated by design (structures that
# are never destroyed, a scheme that never frees); the AddressSanitizer build
# runs them with the project's options and leak detection off. A test gives no
# ASAN_OPTIONS of its own in ENV, so that every test runs with the same set.
#
# The release build registers the stress and end-to-end executables (the
# programs at full optimisation, the stress tests at full speed); executables
# labelled "unit" alone run in the two sanitizer builds, which compile the
# same tests at a like level and check memory and races as well, unless
# ORBEL_RELEASE_UNIT_TESTS is on. That keeps the whole test command within
# half an hour on two cores.
# Labels: "unit" for quick tests, "stress" for concurrent stress tests, "e2e"
# for tests that run a built program. The sanitizer builds add the runtime
# options every test of the project needs.

option(ORBEL_RELEASE_UNIT_TESTS "Build and run the unit-test executables in a Release build too" OFF)

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ORBEL_RELEASE_UNIT_TESTS AND ORBEL_BUILD_TESTS)
  message(STATUS "orbel: this Release build registers the stress and end-to-end tests only; "
                 "the unit tests run in the asan and tsan presets (or configure with "
                 "-DORBEL_RELEASE_UNIT_TESTS=ON), so 'ctest -L unit' here finds none")
endif()

# The AddressSanitizer options of every test; NO_LEAK_CHECK adds detect_leaks=0.
# A large quarantine keeps freed blocks poisoned long enough for a late reader
# in a stress test to be caught.
set(ORBEL_ASAN_OPTIONS
  "quarantine_size_mb=1024:abort_on_error=0:detect_stack_use_after_return=0:strict_string_checks=1")
set(ORBEL_SANITIZER_ENV "")
if(ORBEL_SANITIZE STREQUAL "address")
  list(APPEND ORBEL_SANITIZER_ENV
    "ASAN_OPTIONS=${ORBEL_ASAN_OPTIONS}"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
elseif(ORBEL_SANITIZE STREQUAL "thread")
  list(APPEND ORBEL_SANITIZER_ENV
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()

add_library(orbel_test_support INTERFACE)
target_include_directories(orbel_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support)

# orbel_no_membarrier PROGRAM [ARGS...]: runs PROGRAM with the membarrier
# system call failing with ENOSYS (a seccomp filter), for end-to-end tests of
# what a program does on a kernel without it. A test names it with
# $<TARGET_FILE:orbel_no_membarrier> and depends on it.
add_executable(orbel_no_membarrier ${PROJECT_SOURCE_DIR}/tests/support/no_membarrier.cpp)

function(orbel_add_gtest)
  cmake_parse_arguments(T "SEQUENTIAL;NO_LEAK_CHECK" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(T_SEQUENTIAL AND ORBEL_SANITIZE STREQUAL "thread")
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_LABELS STREQUAL "unit" AND CMAKE_BUILD_TYPE STREQUAL "Release"
     AND NOT ORBEL_RELEASE_UNIT_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orbel_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  # Test executables of an optimised build compile at -O1: the typed suites
  # instantiate every structure under every scheme, and -O2 would double
  # their compile time. The programs and microbenchmarks keep the build's
  # own level, and the end-to-end tests run those.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  if(T_ENV MATCHES "(^|;)ASAN_OPTIONS=")
    message(FATAL_ERROR "orbel_add_gtest(${T_NAME}): ASAN_OPTIONS in ENV; "
                        "the project sets them (NO_LEAK_CHECK turns leak detection off)")
  endif()
  set(_env ${ORBEL_SANITIZER_ENV} ${T_ENV})
  if(T_NO_LEAK_CHECK AND ORBEL_SANITIZE STREQUAL "address")
    list(TRANSFORM _env REPLACE "^ASAN_OPTIONS=.*$" "ASAN_OPTIONS=${ORBEL_ASAN_OPTIONS}:detect_leaks=0")
  endif()
  list(REMOVE_DUPLICATES _env)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  # The script that gtest_discover_tests generates splits a list-valued
  # property into separate arguments, so only the first variable of a
  # multi-variable ENVIRONMENT would reach the tests. Set the whole
  # environment from a script of our own that CTest runs after discovery;
  # the bracket argument keeps the list in one piece.
  if(_env)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_environment.cmake)
    file(WRITE ${_script}
      "if(DEFINED ${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${_env}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
endfunction()
