# The reference-counted maps (SortedUnorderedMapRC, SortedUnorderedMapRCSS with
# their hash-map and list factories; NatarajanTreeRC, NatarajanTreeRCSS) are
# header-only; this file adds their tests.
#
# Every map leaves its nodes (or, for the trees, its seek records and counters)
# allocated when it is destroyed, as the benchmark's maps do by design, so the
# AddressSanitizer runs switch leak detection off; the tests check instead that
# the allocation count of each node type falls back as the managers eject.
if(ORBEL_BUILD_TESTS)
  # Sequential semantics, deterministic interleavings and allocation counts.
  # NUM_THREADS=2 (a library capacity of 3: the main thread and two removers)
  # keeps the managers' thresholds small, so the allocation bounds are tight.
  orbel_add_gtest(NAME rc_maps_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/RcMapsTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV NUM_THREADS=2
    NO_LEAK_CHECK
    TIMEOUT 300)

  # Concurrent stress with per-key accounting, more threads than cores.
  # NUM_THREADS=32: room for the oversubscribed workers, the extra thread and
  # the main thread.
  orbel_add_gtest(NAME rc_maps_stress_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/RcMapsStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV NUM_THREADS=32
    NO_LEAK_CHECK
    TIMEOUT 600)

  # Stalled lookups: a reader held still mid-search keeps its node, and the
  # memory each manager holds back meanwhile. NUM_THREADS=2: the main thread
  # and the reader, with small thresholds.
  orbel_add_gtest(NAME rc_maps_stall_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/RcMapsStallTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV NUM_THREADS=2
    NO_LEAK_CHECK
    TIMEOUT 300)

  # The hash maps' updates: allocations per insert (a counting operator new),
  # the counts an insert hands over, and racing updates that must leave no
  # node behind. NUM_THREADS=32: room for the oversubscribed workers.
  orbel_add_gtest(NAME rc_maps_update_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/RcMapsUpdateTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV NUM_THREADS=32
    NO_LEAK_CHECK
    TIMEOUT 300)
endif()

# The counted skip list over every manager (SkipListRCSS.hpp), in test files
# of its own. The unit tests run with NUM_THREADS=2, as rc_maps_test does, so
# the allocation bounds are tight; the stress with NUM_THREADS=32, room for
# the oversubscribed workers, the extra thread and the main thread.
if(ORBEL_BUILD_TESTS)
  orbel_add_gtest(NAME skip_list_rc_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SkipListRCTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV NUM_THREADS=2
    NO_LEAK_CHECK
    TIMEOUT 300)
  orbel_add_gtest(NAME skip_list_rc_stress_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SkipListRCStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV NUM_THREADS=32
    NO_LEAK_CHECK
    TIMEOUT 600)
endif()

# The Ellen et al. tree on counted pointers over every manager.
if(ORBEL_BUILD_TESTS)
  # Sequential semantics, staged helping, allocation counts and a stalled
  # reader. NUM_THREADS=2 keeps the managers' thresholds small.
  orbel_add_gtest(NAME ellen_tree_rc_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/EllenTreeRCTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV NUM_THREADS=2
    NO_LEAK_CHECK
    TIMEOUT 300)
endif()

if(ORBEL_BUILD_TESTS)
  # Concurrent stress with per-key accounting and canaries, more threads than
  # cores, and per-key linearizability of short histories. NUM_THREADS=32:
  # room for the oversubscribed workers, the extra thread and the main thread.
  orbel_add_gtest(NAME ellen_tree_rc_stress_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/EllenTreeRCStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV NUM_THREADS=32
    NO_LEAK_CHECK
    TIMEOUT 600)
endif()
