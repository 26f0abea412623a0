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
orbel_add_gtest(NAME orbel_hyaline_manager_test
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
