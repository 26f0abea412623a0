# The epoch-based, interval-based and Hyaline managers of the reference-counting
# library. The library sizes its per-thread tables from NUM_THREADS once, at
# static initialisation, so each capacity a test depends on gets its own
# executable.

# NUM_THREADS=3: a capacity of 4, which fixes the epoch advance periods (40 and
# 160 allocations) and the pass threshold (30 retirements).
orbel_add_gtest(NAME orbel_epoch_managers_test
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
orbel_add_gtest(NAME orbel_hyaline_manager_test SEQUENTIAL
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acquire_retire_hyaline_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)

# NUM_THREADS=8: seven worker threads and the main thread, more than the cores
# of a small machine.
orbel_add_gtest(NAME orbel_managers_stress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/managers_stress_test.cpp
  LIBS orbel::orbel
  LABELS stress
  ENV NUM_THREADS=8
  TIMEOUT 300)

# Chains of dead nodes: blocks held back by a drained stack and a small queue
# stay bounded, at 1 and 24 threads (more than the cores of most machines).
orbel_add_gtest(NAME orbel_chain_bound_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chain_bound_test.cpp
  LIBS orbel::orbel
  LABELS stress
  ENV NUM_THREADS=24
  TIMEOUT 300)

# A chain of a million nodes freed by one flush, over every manager.
orbel_add_gtest(NAME orbel_long_chain_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/long_chain_test.cpp
  LIBS orbel::orbel
  LABELS stress
  ENV NUM_THREADS=3
  TIMEOUT 300)

# The exit drain of the singletons across two node types, in both creation
# orders, over every manager. Each case runs in a child process that exits.
orbel_add_gtest(NAME orbel_exit_drain_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exit_drain_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=3
  TIMEOUT 120)

# Locations at namespace scope built before main, over every manager.
orbel_add_gtest(NAME orbel_global_location_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/global_location_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=3
  TIMEOUT 120)

# Threads that exit with work left for the library (thread_local locations,
# later key destructors), over every manager; many short-lived threads.
orbel_add_gtest(NAME orbel_thread_exit_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/thread_exit_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=3
  TIMEOUT 300)

# A fork while other threads are inside guards, over every manager.
orbel_add_gtest(NAME orbel_fork_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fork_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=3
  TIMEOUT 120)

# What a checked build stops; always compiled checked, whatever the build type.
orbel_add_gtest(NAME orbel_misuse_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/misuse_test.cpp
  LIBS orbel::orbel
  LABELS unit
  ENV NUM_THREADS=3
  TIMEOUT 120)
if(TARGET orbel_misuse_test)  # a unit test: not in every build (OrbelTesting.cmake)
  target_compile_definitions(orbel_misuse_test PRIVATE ORBEL_CHECKED=1)
endif()

# Mistakes that must not compile, each with the message that names it. The
# compiler's exit status is ignored once a pass expression is set: a case
# passes only if the compiler printed the expected error.
function(orbel_compile_fail name message)
  add_test(NAME orbel_compile_fail.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${PROJECT_SOURCE_DIR}/include
            ${CMAKE_CURRENT_SOURCE_DIR}/compile_fail/${name}.cpp)
  set_tests_properties(orbel_compile_fail.${name} PROPERTIES
    LABELS unit PASS_REGULAR_EXPRESSION "${message}")
endfunction()
orbel_compile_fail(mismatched_guard "this guard is not the one the manager's readers need")
orbel_compile_fail(not_a_manager "template constraint failure.*memory_manager")
orbel_compile_fail(manager_without_exit_drain "template constraint failure.*memory_manager")
orbel_compile_fail(throwing_destructor
  "objects the library manages must have destructors that do not throw")
orbel_compile_fail(ignored_rc_release "ignoring return value of .*rc_ptr.*release")
orbel_compile_fail(ignored_snapshot_release "ignoring return value of .*snapshot_ptr.*release")
# One error and one note naming the concept, not one note per requirement.
set_tests_properties(orbel_compile_fail.not_a_manager orbel_compile_fail.manager_without_exit_drain PROPERTIES
  FAIL_REGULAR_EXPRESSION "required expression|nested requirement")

# Code that must compile without a warning, optimised as users build it.
function(orbel_compile_clean name)
  add_test(NAME orbel_compile_clean.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Werror -c
            -I${PROJECT_SOURCE_DIR}/include -o ${CMAKE_CURRENT_BINARY_DIR}/${name}.o
            ${CMAKE_CURRENT_SOURCE_DIR}/compile_clean/${name}.cpp)
  set_tests_properties(orbel_compile_clean.${name} PROPERTIES LABELS unit)
endfunction()
orbel_compile_clean(member_location_read)
