# Utilities, counted objects, the deferred-decrement manager and the pointer
# types of the reference-counting library.

# orbel_add_gtest hands the environment to gtest_discover_tests, whose
# generated script splits a list-valued property into separate arguments: with
# more than one variable (every sanitizer build) only the first one reaches the
# test. This wrapper registers the test the same way and then sets the whole
# environment again from a script that CTest runs after discovery.
function(orbel_pointers_gtest)
  cmake_parse_arguments(P "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  orbel_add_gtest(${ARGN})
  set(_env ${ORBEL_SANITIZER_ENV} ${P_ENV})
  foreach(_e IN LISTS P_ENV)
    if(_e MATCHES "^ASAN_OPTIONS=")
      list(FILTER _env EXCLUDE REGEX "^ASAN_OPTIONS=")
      list(APPEND _env ${_e})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _env)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_environment.cmake)
  file(WRITE ${_script}
    "if(DEFINED ${P_NAME}_TESTS)\n"
    "  set_tests_properties(\${${P_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${_env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

add_executable(orbel_num_threads_probe ${CMAKE_CURRENT_SOURCE_DIR}/num_threads_probe.cpp)
target_link_libraries(orbel_num_threads_probe PRIVATE orbel::orbel)

# NUM_THREADS=4: a capacity of 5, which the thread-index tests fill.
orbel_pointers_gtest(NAME orbel_utils_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)
target_compile_definitions(orbel_utils_test PRIVATE
  ORBEL_PROBE_PATH="$<TARGET_FILE:orbel_num_threads_probe>")
add_dependencies(orbel_utils_test orbel_num_threads_probe)

orbel_pointers_gtest(NAME orbel_counted_object_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/counted_object_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

orbel_pointers_gtest(NAME orbel_acquire_retire_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acquire_retire_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

orbel_pointers_gtest(NAME orbel_pointers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pointers_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

# Concurrent stress over every manager configuration of manager_configs.hpp.
orbel_pointers_gtest(NAME orbel_rc_stress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rc_stress_test.cpp
  LIBS orbel::orbel
  LABELS stress
  ENV NUM_THREADS=32
  TIMEOUT 300)

# A project outside the tree builds against the installed headers.
add_test(NAME orbel_consumer_install
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-install
          -DGENERATOR=${CMAKE_GENERATOR} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
          -P ${PROJECT_SOURCE_DIR}/tests/consumer/run_consumer_test.cmake)
set_tests_properties(orbel_consumer_install PROPERTIES LABELS e2e TIMEOUT 300)
