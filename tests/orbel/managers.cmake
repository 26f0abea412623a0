# The epoch-based, interval-based and Hyaline managers of the reference-counting
# library. The library sizes its per-thread tables from NUM_THREADS once, at
# static initialisation, so each capacity a test depends on gets its own
# executable.

# orbel_add_gtest passes the environment through gtest_discover_tests, whose
# generated script splits a list-valued property into separate arguments: in
# the sanitizer builds, where the list has several variables, only the first
# reaches the test. This wrapper registers the test the same way and sets the
# whole environment again from a script that CTest runs after discovery.
function(orbel_managers_gtest)
  cmake_parse_arguments(M "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  orbel_add_gtest(${ARGN})
  set(_env ${ORBEL_SANITIZER_ENV} ${M_ENV})
  foreach(_e IN LISTS M_ENV)
    if(_e MATCHES "^ASAN_OPTIONS=")
      list(FILTER _env EXCLUDE REGEX "^ASAN_OPTIONS=")
      list(APPEND _env ${_e})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _env)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}_environment.cmake)
  file(WRITE ${_script}
    "if(DEFINED ${M_NAME}_TESTS)\n"
    "  set_tests_properties(\${${M_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${_env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

# NUM_THREADS=3: a capacity of 4, which fixes the epoch advance periods (40 and
# 160 allocations) and the pass threshold (30 retirements).
orbel_managers_gtest(NAME orbel_epoch_managers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/epoch_tracker_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/acquire_retire_ebr_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/acquire_retire_ibr_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/deferred_managers_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=3
  TIMEOUT 120)

# NUM_THREADS=4: a capacity of 5, so a Hyaline batch is handed over at its 11th
# operation.
orbel_managers_gtest(NAME orbel_hyaline_manager_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acquire_retire_hyaline_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

# NUM_THREADS=8: seven worker threads and the main thread, more than the cores
# of a small machine.
orbel_managers_gtest(NAME orbel_managers_stress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/managers_stress_test.cpp
  LIBS orbel::orbel
  LABELS stress
  ENV NUM_THREADS=8
  TIMEOUT 300)
