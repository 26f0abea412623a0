# Utilities, counted objects, the deferred-decrement manager and the pointer
# types of the reference-counting library.

add_executable(orbel_num_threads_probe ${CMAKE_CURRENT_SOURCE_DIR}/num_threads_probe.cpp)
target_link_libraries(orbel_num_threads_probe PRIVATE orbel::orbel)

# NUM_THREADS=4: a capacity of 5, which the thread-index tests fill.
orbel_add_gtest(NAME orbel_utils_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)
if(TARGET orbel_utils_test)  # a unit test: not in every build (OrbelTesting.cmake)
  target_compile_definitions(orbel_utils_test PRIVATE
    ORBEL_PROBE_PATH="$<TARGET_FILE:orbel_num_threads_probe>")
  add_dependencies(orbel_utils_test orbel_num_threads_probe)
endif()

# orbel::backoff (include/orbel/backoff.hpp).
orbel_add_gtest(NAME orbel_backoff_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/backoff_test.cpp
  LIBS orbel::orbel
  LABELS unit
  TIMEOUT 120)

orbel_add_gtest(NAME orbel_counted_object_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/counted_object_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

orbel_add_gtest(NAME orbel_acquire_retire_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acquire_retire_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

orbel_add_gtest(NAME orbel_pointers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pointers_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

# Concurrent stress over every manager configuration of manager_configs.hpp.
orbel_add_gtest(NAME orbel_rc_stress_test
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
